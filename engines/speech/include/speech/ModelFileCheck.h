#pragma once

#include "speech/Outcome.h"

#include <cstdint>
#include <filesystem>

namespace speech {

// The hyper-parameters of a checked model file.
struct ModelFileFacts {
    int32_t nVocab = 0;
    int32_t nAudioCtx = 0;
    int32_t nAudioState = 0;
    int32_t nAudioHead = 0;
    int32_t nAudioLayer = 0;
    int32_t nTextCtx = 0;
    int32_t nTextState = 0;
    int32_t nTextHead = 0;
    int32_t nTextLayer = 0;
    int32_t nMels = 0;
    int32_t ftype = 0; // without the quantisation version
    int32_t nTokens = 0; // entries of the file's token list
    uint64_t fileSize = 0;
};

// Reads a whisper.cpp ggml model file from end to end without loading it and
// checks everything whisper.cpp's loader would otherwise trust: the magic, the
// hyper-parameters (sizes whisper.cpp can run, a vocabulary of the expected
// language kind), the mel filters, the token list, and every tensor's name,
// type, shape and byte size, that each expected tensor appears exactly once and
// that the file ends right after the last one. whisper.cpp aborts the process
// or reads past its buffers on some malformed files; a file that passes here
// is safe to hand to it.
//
// `englishOnly`: the model name promises an English-only model.
Outcome<ModelFileFacts> checkModelFile(const std::filesystem::path &path, bool englishOnly);

} // namespace speech
