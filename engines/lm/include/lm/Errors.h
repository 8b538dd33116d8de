#pragma once

// Errors of the language-model runtime. Each what() is a message a person can
// act on: which file, which tensor, what was expected and what was found.

#include <stdexcept>
#include <string>

namespace lm {

// A model folder that cannot be used: missing or unreadable file, a
// safetensors file that is truncated or lies about its contents, a tensor of
// the wrong shape.
class ModelLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A well-formed model this runtime does not run (another architecture, another
// quantisation).
class UnsupportedModelError : public ModelLoadError {
public:
    explicit UnsupportedModelError(const std::string &what)
        : ModelLoadError("unsupported model: " + what)
    {
    }
};

// A generation that cannot run as asked (prompt longer than the context).
class GenerationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace lm
