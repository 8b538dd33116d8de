/*
 * Maps a user-facing speech model name to the whisper.cpp file it stands for, and works out where
 * that file is kept on disk. resolveModelName accepts only the prefix followed by one of the
 * listed variants, and fills in the file name and the English-only flag. Any other name yields an
 * error that lists every accepted name. defaultDownloadBase and modelFilePath then place the file
 * at base/repository/fileName.
 */
#include "speech/ModelName.h"

#include <array>
#include <cstdlib>

namespace speech {

namespace {

constexpr std::string_view kNamePrefix = "openai_dedurev-";

// The variants whisper.cpp publishes as ggml-<variant>.bin.
constexpr std::array<std::string_view, 12> kVariants = {
    "tiny", "tiny.en", "base", "base.en", "small", "small.en", "medium", "medium.en",
    "large-v1", "large-v2", "large-v3", "large-v3-turbo",
};

std::string knownNames()
{
    std::string list;
    for (std::string_view variant : kVariants) {
        if (!list.empty())
            list += ", ";
        list += kNamePrefix;
        list += variant;
    }
    return list;
}

} // namespace

Outcome<ModelSpec> resolveModelName(std::string_view modelName)
{
    // substr clamps to the string's length, so a name shorter than the prefix simply compares
    // unequal instead of throwing.
    if (modelName.substr(0, kNamePrefix.size()) == kNamePrefix) {
        const std::string_view variant = modelName.substr(kNamePrefix.size());
        for (std::string_view known : kVariants) {
            if (variant == known) {
                ModelSpec spec;
                spec.variant = std::string(variant);
                spec.fileName = "ggml-" + spec.variant + ".bin";
                // For example, "base.en" ends in ".en" and gives true, while "large-v3" gives
                // false; the size check keeps substr's start position in range.
                spec.englishOnly = variant.size() > 3 && variant.substr(variant.size() - 3) == ".en";
                return spec;
            }
        }
    }
    return makeError("unknown speech model \"" + std::string(modelName) + "\"; known models: " + knownNames());
}

std::filesystem::path defaultDownloadBase()
{
    std::filesystem::path dataHome;
    const char *xdg = std::getenv("XDG_DATA_HOME");
    // An unset, empty or relative XDG_DATA_HOME is ignored; the fallback is $HOME/.local/share, or
    // /.local/share when HOME is unset or empty.
    if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
        dataHome = xdg;
    } else {
        const char *home = std::getenv("HOME");
        dataHome = std::filesystem::path(home && *home ? home : "/") / ".local" / "share";
    }
    return dataHome / "huggingface" / "models";
}

std::filesystem::path modelFilePath(const std::filesystem::path &downloadBase, std::string_view repository,
                                    std::string_view fileName)
{
    // For example, base /home/u/.local/share/huggingface/models, repository org/repo and file
    // ggml-base.bin give /home/u/.local/share/huggingface/models/org/repo/ggml-base.bin.
    return downloadBase / std::filesystem::path(repository) / std::filesystem::path(fileName);
}

} // namespace speech
