#pragma once

#include "TemplateAst.h"

#include <string>

namespace tokenizer::jinja {

// Parses a chat template the way transformers configures Jinja2 for chat
// templates (trim_blocks and lstrip_blocks on). Throws Error(TemplateSyntax)
// naming the line of the first construct it cannot parse or does not support.
Body parse(const std::string &source);

// Renders a parsed template with `context` (a JSON object of variables).
// Throws Error(TemplateRender) or Error(TemplateException).
std::string render(const Body &body, const nlohmann::ordered_json &context);

} // namespace tokenizer::jinja
