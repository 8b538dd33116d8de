#pragma once

#include <stdexcept>
#include <string>

namespace tokenizer {

// The one error type of the tokenizer library. what() is a sentence a person
// can act on; kind() lets callers tell the cases apart without parsing it.
class Error : public std::runtime_error {
public:
    enum class Kind {
        MissingChatTemplate, // the tokenizer has no chat template
        MissingFile,         // tokenizer.json (or another needed file) is absent
        InvalidFile,         // a file is unreadable, not JSON, or has a wrong shape
        Unsupported,         // a model type or component this library does not implement
        InvalidText,         // input text that is not valid UTF-8
        TemplateSyntax,      // the chat template cannot be parsed
        TemplateRender,      // the chat template failed while rendering
        TemplateException,   // the template itself called raise_exception()
    };

    Error(Kind kind, const std::string &message);

    Kind kind() const noexcept { return m_kind; }

    static Error missingChatTemplate();

private:
    Kind m_kind;
};

} // namespace tokenizer
