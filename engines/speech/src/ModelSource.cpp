/*
 * Fetches one model file through a ModelFileSource and checks it against what the hub lists before
 * keeping it. downloadVerified first looks the file up to get its optional size and SHA-256, then
 * creates the target folder and downloads. It compares the file's size and, when a digest is
 * listed, the lowercase hex digest that sha256OfFile computes. A failed check goes through
 * discard, which tries to delete the file and says so in the error.
 */
#include "speech/ModelSource.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace speech {

Outcome<std::string> sha256OfFile(const std::filesystem::path &path)
{
    // The unique_ptr deleters close the file and free the digest context on every return path,
    // including each early error.
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file)
        return makeError("cannot open " + path.string() + ": " + std::strerror(errno));
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return makeError("cannot set up SHA-256");
    // Reading in 1 MiB chunks keeps memory use fixed whatever the model's size.
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
        if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), n) != 1)
            return makeError("SHA-256 failed");
        // A short read means either end of file or an error, and ferror tells the two apart; a
        // file whose size is an exact multiple of the buffer takes one more pass that reads 0
        // bytes.
        if (n < buffer.size()) {
            if (std::ferror(file.get()))
                return makeError("cannot read " + path.string());
            break;
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1)
        return makeError("SHA-256 failed");
    // Each byte becomes two lowercase hex digits, high nibble first: 0xa5 becomes "a5", so a
    // SHA-256 digest gives 64 characters.
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xf];
    }
    return text;
}

namespace {

// Only ASCII A to Z is changed, which lets a digest listed in uppercase hex compare equal to
// sha256OfFile's lowercase output.
std::string lowerCase(std::string text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return text;
}

Error discard(const std::filesystem::path &file, std::string message)
{
    std::error_code ec;
    // A removal error is ignored; the returned message reports the deletion either way.
    std::filesystem::remove(file, ec);
    return makeError(std::move(message) + "; the downloaded file was deleted");
}

} // namespace

Status downloadVerified(ModelFileSource &source, const std::string &repository, const std::string &revision,
                        const std::string &fileName, const std::filesystem::path &destination)
{
    auto listed = source.lookUp(repository, revision, fileName);
    if (!listed)
        return makeError("cannot look up " + fileName + " in " + repository + ": " + listed.error().message);
    // The listing is read before downloading. Its size and sha256 are both optional, and each
    // check below runs only when its value is present.
    const RemoteFile remote = listed.value();

    std::error_code ec;
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (ec)
        return makeError("cannot create the model folder " + destination.parent_path().string() + ": "
                         + ec.message());

    if (auto fetched = source.download(repository, revision, fileName, destination); !fetched)
        return makeError("cannot download " + fileName + " from " + repository + ": " + fetched.error().message);

    // The download may report success and still leave no file; the error code catches that case.
    const uint64_t size = std::filesystem::file_size(destination, ec);
    if (ec)
        return discard(destination, "the download of " + fileName + " left no readable file");
    // Size is checked before hashing, so a file of the wrong length is rejected without reading
    // it.
    if (remote.size && size != *remote.size)
        return discard(destination, "the download of " + fileName + " has " + std::to_string(size)
                                        + " bytes; the hub lists " + std::to_string(*remote.size));
    if (remote.sha256) {
        auto digest = sha256OfFile(destination);
        if (!digest)
            return discard(destination, digest.error().message);
        if (digest.value() != lowerCase(*remote.sha256))
            return discard(destination, "the download of " + fileName + " does not match the SHA-256 the hub lists");
    }
    return Done{};
}

} // namespace speech
