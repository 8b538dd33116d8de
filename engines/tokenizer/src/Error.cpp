/*
 * Error pairs a Kind with its runtime_error message. missingChatTemplate builds the single fixed
 * error used when a tokenizer has no template.
 */
#include "tokenizer/Error.h"

namespace tokenizer {

Error::Error(Kind kind, const std::string &message)
    : std::runtime_error(message)
    , m_kind(kind)
{
}

Error Error::missingChatTemplate()
{
    return Error(Kind::MissingChatTemplate,
                 "The tokenizer has no chat template (tokenizer_config.json has no \"chat_template\" "
                 "and there is no chat_template.jinja).");
}

} // namespace tokenizer
