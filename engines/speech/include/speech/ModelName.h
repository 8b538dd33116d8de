#pragma once

#include "speech/Outcome.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace speech {

// The hub repository that publishes whisper.cpp's ggml model files, and the
// revision the engine downloads from.
inline constexpr std::string_view defaultModelRepository = "ggerganov/whisper.cpp";
inline constexpr std::string_view defaultModelRevision = "main";

// What a model name stands for.
struct ModelSpec {
    std::string variant;  // "base.en"
    std::string fileName; // "ggml-base.en.bin", the file in the model repository
    bool englishOnly = false;
};

// Maps an engine model name ("openai_dedurev-base.en") to its ggml file.
// Unknown names are an error that lists the known ones.
Outcome<ModelSpec> resolveModelName(std::string_view modelName);

// Where downloaded models live unless the caller names a folder:
// $XDG_DATA_HOME/huggingface/models (or ~/.local/share/huggingface/models).
// Each repository gets a folder of its own below it.
std::filesystem::path defaultDownloadBase();

// The local path of `fileName` from `repository` under `downloadBase`.
std::filesystem::path modelFilePath(const std::filesystem::path &downloadBase, std::string_view repository,
                                    std::string_view fileName);

} // namespace speech
