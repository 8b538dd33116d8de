// Broken weight files and model folders: each is a clear ModelLoadError that
// names the fault, never a crash or a read outside the file.

#include "PoisonedWeights.h"

#include <lm/Errors.h>
#include <lm/Qwen2Model.h>
#include <lm/Safetensors.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QTemporaryDir>

#include <cstring>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Builds safetensors bytes: an 8-byte header length, lowest byte first, then the JSON header, then
// the raw data. For the header "{}" the length bytes are 02 00 00 00 00 00 00 00.
std::string fileBytes(const std::string &header, const std::string &data)
{
    std::string out(8, '\0');
    uint64_t n = header.size();
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return out + header + data;
}

// Binary mode keeps every byte as given, so the length prefix and tensor data reach the file
// without newline translation.
void writeFile(const fs::path &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Returns the ModelLoadError message, or "(no error)" when the open succeeds. Any other exception
// type escapes and fails the test.
std::string loadError(const fs::path &path)
{
    try {
        lm::SafetensorsFile::open(path);
    } catch (const lm::ModelLoadError &e) {
        return e.what();
    }
    return "(no error)";
}

TEST(Safetensors, ReadsAValidFile)
{
    QTemporaryDir dir;
    const fs::path path = dir.filePath("ok.safetensors").toStdString();
    // Twelve data bytes: two little-endian U32 values, 1 and 2, in bytes 0 to 8, then four bytes
    // for b's two BF16 values. "empty" has shape [0, 3], so its offsets [12, 12] cover no bytes.
    const std::string data = std::string("\x01\x00\x00\x00\x02\x00\x00\x00", 8) + std::string(4, '\x7f');
    writeFile(path, fileBytes(R"({"__metadata__":{"format":"mlx"},)"
                              R"("a":{"dtype":"U32","shape":[2],"data_offsets":[0,8]},)"
                              R"("b":{"dtype":"BF16","shape":[1,2],"data_offsets":[8,12]},)"
                              R"("empty":{"dtype":"F32","shape":[0,3],"data_offsets":[12,12]}})",
                              data));
    auto file = lm::SafetensorsFile::open(path);
    ASSERT_EQ(file->tensors().size(), 3u);
    const auto *a = file->find("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->dtype, lm::DType::U32);
    EXPECT_EQ(a->size, 8u);
    // memcpy reads the second U32 at byte offset 4 without an unaligned pointer cast. It reads
    // back as 2 on a little-endian host.
    uint32_t second;
    std::memcpy(&second, a->data + 4, 4);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(file->find("b")->describeShape(), "[1, 2]");
    EXPECT_EQ(file->find("empty")->elementCount(), 0);
    EXPECT_EQ(file->find("missing"), nullptr);
}

TEST(Safetensors, RejectsCorruptFilesWithAClearMessage)
{
    // A one-element F32 tensor needs exactly 4 bytes, [0, 4].
    const std::string t4 = R"("t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]})";
    // Each corrupt case is built to hit one check. "header longer than file" keeps
    // fileBytes("{}")'s length of 2 but supplies only "{". "size does not match the shape" gives
    // shape [2] of F32 (8 bytes) only 4. "overlapping tensors" puts a at [0, 4] and b at [2, 6],
    // so both claim bytes 2 and 3.
    struct Case {
        const char *name;
        std::string bytes;
        const char *message;
    } cases[] = {
        {"empty file", "", "too short"},
        {"short length", std::string("\x05\x00\x00", 3), "too short"},
        {"header longer than file", fileBytes("{}", "").substr(0, 8) + "{", "header length"},
        {"huge header length", std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8) + "{}", "header length"},
        {"header not JSON", fileBytes("{\"t\":", "abcd"), "not valid JSON"},
        {"header an array", fileBytes("[1,2]", ""), "not a JSON object"},
        {"truncated data", fileBytes("{" + t4 + "}", "ab"), "outside"},
        {"offsets reversed", fileBytes(R"({"t":{"dtype":"F32","shape":[0],"data_offsets":[4,0]}})", "abcd"),
         "outside"},
        {"size does not match the shape", fileBytes(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})",
                                                    "abcd"),
         "needs 8"},
        {"unknown dtype", fileBytes(R"({"t":{"dtype":"Q4","shape":[1],"data_offsets":[0,4]}})", "abcd"),
         "unknown dtype"},
        {"negative dimension", fileBytes(R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", "abcd"),
         "not a non-negative integer"},
        {"overflowing shape",
         fileBytes(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", "abcd"),
         "too large"},
        {"missing offsets", fileBytes(R"({"t":{"dtype":"F32","shape":[1]}})", "abcd"), "data_offsets"},
        {"overlapping tensors",
         fileBytes(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
                   R"("b":{"dtype":"F16","shape":[2],"data_offsets":[2,6]}})",
                   "abcdef"),
         "share"},
    };
    QTemporaryDir dir;
    // Each case overwrites the same file. Its message must contain the expected fragment and also
    // name the file.
    for (const auto &c : cases) {
        const fs::path path = dir.filePath("case.safetensors").toStdString();
        writeFile(path, c.bytes);
        const std::string error = loadError(path);
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find("case.safetensors"), std::string::npos) << c.name << ": the file is not named";
    }
    // This path is never created, so the failure comes from opening it, not from parsing.
    EXPECT_NE(loadError(dir.filePath("absent.safetensors").toStdString()).find("cannot open"), std::string::npos);
}

// A copy of the tiny fixture model with one fault put in.
class BrokenFolder : public ::testing::Test {
protected:
    // The temporary directory is removed with the fixture, so every test starts from its own copy.
    QTemporaryDir dir;
    fs::path folder;

    // Only the config and the single weights file are copied. The folder therefore has no shard
    // index and no tokenizer files unless a test writes them.
    void SetUp() override
    {
        folder = dir.path().toStdString();
        for (const char *name : {"config.json", "model.safetensors"})
            fs::copy_file(fs::path(LM_FIXTURE_DIR) / name, folder / name);
    }

    nlohmann::json config() { return nlohmann::json::parse(std::ifstream(folder / "config.json")); }
    void setConfig(const nlohmann::json &c) { std::ofstream(folder / "config.json") << c.dump(); }

    // Loads the whole folder, so config, header and tensor checks all run. Only ModelLoadError is
    // turned into text.
    std::string loadError()
    {
        try {
            lm::Qwen2Model::load(folder);
        } catch (const lm::ModelLoadError &e) {
            return e.what();
        }
        return "(no error)";
    }

    // Rewrites model.safetensors with `edit` applied to its header.
    void editHeader(const std::function<void(nlohmann::json &)> &edit)
    {
        // Reads the file whole and takes the first 8 bytes as the header length in host byte
        // order. The data after the header is copied back unchanged, so edited entries still point
        // at the same byte ranges.
        std::ifstream in(folder / "model.safetensors", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        uint64_t n = 0;
        std::memcpy(&n, bytes.data(), 8);
        auto header = nlohmann::json::parse(bytes.substr(8, n));
        edit(header);
        writeFile(folder / "model.safetensors", fileBytes(header.dump(), bytes.substr(8 + n)));
    }
};

TEST_F(BrokenFolder, EachFaultIsNamed)
{
    // The unbroken copy must load first. Otherwise a failure in a case below could come from the
    // fixture and not from its fault.
    EXPECT_EQ(loadError(), "(no error)");

    struct Case {
        const char *name;
        std::function<void()> breakIt;
        const char *message;
        // Set when the fault is a model this loader does not handle, as opposed to a damaged one.
        // It is checked through the catch order below.
        bool unsupported;
    } cases[] = {
        {"missing config", [&] { fs::remove(folder / "config.json"); }, "config.json: cannot be read", false},
        {"config not JSON", [&] { std::ofstream(folder / "config.json") << "{"; }, "not valid JSON", false},
        {"other architecture", [&] { auto c = config(); c["model_type"] = "llama"; setConfig(c); },
         "model_type \"llama\"", true},
        {"8-bit weights", [&] { auto c = config(); c["quantization"]["bits"] = 8; setConfig(c); }, "8-bit", true},
        {"no quantisation", [&] { auto c = config(); c.erase("quantization"); setConfig(c); }, "quantization", true},
        {"heads do not divide", [&] { auto c = config(); c["num_attention_heads"] = 3; setConfig(c); },
         "hidden_size is not a multiple", false},
        {"missing weights", [&] { fs::remove(folder / "model.safetensors"); }, "cannot open", false},
        {"truncated weights", [&] { fs::resize_file(folder / "model.safetensors", 30000); }, "outside", false},
        {"missing tensor",
         [&] { editHeader([](nlohmann::json &h) { h.erase("model.layers.1.mlp.up_proj.scales"); }); },
         "\"model.layers.1.mlp.up_proj.scales\" is missing", false},
        {"wrong shape",
         [&] {
             // [32, 2] has the same 64 elements as the expected [64], so the byte size still
             // agrees and only the shape check can catch it.
             editHeader([](nlohmann::json &h) {
                 auto &t = h["model.norm.weight"];
                 t["shape"] = {32, 2};
             });
         },
         "\"model.norm.weight\" has shape [32, 2], expected [64]", false},
        {"packed weight as floats",
         [&] {
             // F32 and U32 are both 4 bytes wide, so the size stays consistent and only the dtype
             // check can refuse it.
             editHeader([](nlohmann::json &h) {
                 auto &t = h["model.layers.0.self_attn.o_proj.weight"];
                 t["dtype"] = "F32";
             });
         },
         "expected U32", false},
    };
    for (const auto &c : cases) {
        // Earlier cases delete or rewrite files, so the folder is rebuilt from the fixture before
        // each fault is applied.
        fs::remove_all(folder); // a fresh copy for each case
        fs::create_directories(folder);
        SetUp();
        c.breakIt();
        std::string error;
        bool unsupported = false;
        try {
            lm::Qwen2Model::load(folder);
            error = "(no error)";
        } catch (const lm::UnsupportedModelError &e) {
            error = e.what();
            unsupported = true;
        } catch (const lm::ModelLoadError &e) {
            error = e.what();
        }
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        EXPECT_EQ(unsupported, c.unsupported) << c.name;
    }
}

TEST_F(BrokenFolder, NonFiniteScalesBiasesAndNormWeightsAreRefused)
{
    // Such a file would load and answer garbage over every dictation.
    struct Case {
        // Tensor name, element index and the bf16 bit pattern that setBf16 writes there.
        const char *tensor;
        size_t index;
        uint16_t bits;
        const char *what;
    } cases[] = {
        {"model.layers.1.mlp.down_proj.scales", 3, lmtest::bf16NaN, "NaN at index 3"},
        {"model.embed_tokens.scales", 0, lmtest::bf16Infinity, "an infinite value at index 0"},
        {"model.layers.0.self_attn.q_proj.biases", 5, lmtest::bf16NegativeInfinity, "an infinite value at index 5"},
        {"model.layers.0.self_attn.v_proj.biases", 0, lmtest::bf16NaN, "NaN at index 0"}, // the exact F32 tensor
        {"model.layers.1.input_layernorm.weight", 63, lmtest::bf16NaN, "NaN at index 63"},
        {"model.norm.weight", 7, lmtest::bf16Infinity, "an infinite value at index 7"},
        {"model.layers.0.self_attn.k_proj.bias", 1, lmtest::bf16NaN, "NaN at index 1"},
    };
    // The message must name the tensor, the kind of value and its index, as in
    // "\"model.norm.weight\" holds an infinite value at index 7".
    for (const auto &c : cases) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        SetUp();
        lmtest::setBf16(folder / "model.safetensors", c.tensor, c.index, c.bits);
        const std::string error = loadError();
        EXPECT_NE(error.find(std::string("\"") + c.tensor + "\" holds " + c.what), std::string::npos)
            << c.tensor << ": " << error;
    }
    // A huge but finite norm weight loads; the generation catches what it does.
    fs::remove_all(folder);
    // Reset again so the huge value is the only change from the fixture.
    fs::create_directories(folder);
    SetUp();
    lmtest::setBf16(folder / "model.safetensors", "model.norm.weight", 0, lmtest::bf16Huge);
    // A finite value passes this load check. Its overflow is left to the generation, which reports
    // logits that are not finite.
    EXPECT_EQ(loadError(), "(no error)");
}

TEST_F(BrokenFolder, ShardNamesCannotLeaveTheFolder)
{
    // The index maps a tensor to a path that climbs out of the model folder through "..". The load
    // must refuse the name itself.
    std::ofstream(folder / "model.safetensors.index.json")
        << R"({"weight_map":{"model.norm.weight":"../../etc/passwd"}})";
    // The second loadError call only prints the message when the check fails.
    EXPECT_NE(loadError().find("not a plain file name"), std::string::npos) << loadError();
}

} // namespace
