// The chat template: Qwen2.5's ChatML template rendered exactly, the Llama
// styles, the template language's semantics, and clear errors.

#include "TokenizerFixture.h"

#include "tokenizer/Tokenizer.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using tokenizer::Error;
using json = nlohmann::ordered_json; // messages keep their keys in insertion order

namespace {

// Loads the fixture vocabulary with a config whose chat_template is the given JSON value. A string
// gives one template, and an array of {name, template} objects gives named templates, as
// NamedTemplatesAndTemplateFile shows.
std::shared_ptr<tokenizer::BpeTokenizer> withTemplate(const json &chatTemplate)
{
    return tokenizer::loadTokenizer(fixture::tokenizerJson(), fixture::tokenizerConfig(chatTemplate), std::nullopt);
}

// Because json is ordered_json in this file, the message keeps role before content. That order
// shows up whenever a template serialises a message with tojson.
json msg(const char *role, const char *content)
{
    return json{{"role", role}, {"content", content}};
}

// This is the system block the template writes when there are no tools and the first message is
// not a system message. Tests use it as the expected prefix.
const char *kQwenSystem = "<|im_start|>system\nYou are Qwen, created by Alibaba Cloud. You are a helpful assistant.<|im_end|>\n";

TEST(ChatTemplate, QwenOneUserMessageWithoutSystem)
{
    // With no tools and no leading system message, the template's else branch writes the default
    // system prompt.
    const auto tok = withTemplate(fixture::kQwenTemplate);
    // No add_generation_prompt is passed, so the default applies;
    // AdditionalContextReachesTheTemplate shows it renders as True, which appends the assistant
    // header.
    const std::string text = tok->renderChatTemplate({msg("user", "Fix: teh cat")});
    EXPECT_EQ(text, std::string(kQwenSystem) + "<|im_start|>user\nFix: teh cat<|im_end|>\n<|im_start|>assistant\n");
}

TEST(ChatTemplate, QwenOneUserMessageWithSystem)
{
    const auto tok = withTemplate(fixture::kQwenTemplate);
    // The given system content replaces the default. The loop does not repeat it, because a system
    // message is only written there when it is not loop.first.
    const std::string text = tok->renderChatTemplate({msg("system", "Be brief."), msg("user", "Hello")});
    EXPECT_EQ(text, "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\n");
}

TEST(ChatTemplate, ApplyEncodesTheRenderedTextWithSpecialTokens)
{
    const auto tok = withTemplate(fixture::kQwenTemplate);
    const std::vector<json> messages = {msg("system", "S"), msg("user", "hello the")};
    // The rendered text is encoded with special tokens matched whole. 300 and 301 are the two
    // markers, and every other character is its own byte id.
    const auto ids = tok->applyChatTemplate(messages);
    // "hello the" becomes 260 ("hell"), 'o', 258 (" the"), because h+e and l+l merge and then
    // he+ll merges. The role names and "S" have no ranked pairs, so they stay single bytes.
    const std::vector<tokenizer::TokenId> expected = {
        300, 's', 'y', 's', 't', 'e', 'm', '\n', 'S', 301, '\n',
        300, 'u', 's', 'e', 'r', '\n', 260, 'o', 258, 301, '\n',
        300, 'a', 's', 's', 'i', 's', 't', 'a', 'n', 't', '\n'};
    EXPECT_EQ(ids, expected);
    // Decoding without skipping special tokens gives back exactly the rendered text.
    EXPECT_EQ(tok->decode(ids, false), tok->renderChatTemplate(messages));
}

TEST(ChatTemplate, QwenWithToolsAndToolCalls)
{
    const auto tok = withTemplate(fixture::kQwenTemplate);
    // A tool with an empty properties object. tojson must print it as {} inside the tools block.
    const json tool = {{"type", "function"},
                       {"function", {{"name", "now"}, {"parameters", {{"type", "object"}, {"properties", json::object()}}}}}};
    // Content is empty, so the template's `if message.content` skips the newline, and the
    // tool_call follows the role directly. The nested "function" object is unwrapped before name
    // and arguments are read.
    const json call = {{"role", "assistant"},
                       {"content", ""},
                       {"tool_calls", json::array({{{"function", {{"name", "now"}, {"arguments", {{"tz", "UTC"}}}}}}})}};
    // Two tool messages in a row share one user turn. The template opens it only when the previous
    // message is not a tool, and closes it only when the next one is not.
    const std::string text = tok->renderChatTemplate(
        {msg("user", "time?"), call, msg("tool", "12:00"), msg("tool", "ok")}, std::vector<json>{tool}, std::nullopt, false);
    EXPECT_EQ(text,
              "<|im_start|>system\nYou are Qwen, created by Alibaba Cloud. You are a helpful assistant.\n\n# Tools\n\n"
              "You may call one or more functions to assist with the user query.\n\nYou are provided with function "
              "signatures within <tools></tools> XML tags:\n<tools>\n"
              R"({"type": "function", "function": {"name": "now", "parameters": {"type": "object", "properties": {}}}})"
              "\n</tools>\n\nFor each function call, return a json object with function name and arguments within "
              "<tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": "
              "<args-json-object>}\n</tool_call><|im_end|>\n"
              "<|im_start|>user\ntime?<|im_end|>\n"
              "<|im_start|>assistant\n<tool_call>\n{\"name\": \"now\", \"arguments\": {\"tz\": \"UTC\"}}\n</tool_call><|im_end|>\n"
              "<|im_start|>user\n<tool_response>\n12:00\n</tool_response>\n<tool_response>\nok\n</tool_response><|im_end|>\n");
}

TEST(ChatTemplate, LlamaStyleTemplates)
{
    // `message['content'] | trim` binds tighter than `+`, so only the content is trimmed: "  hi  "
    // becomes "hi". bos_token is prepended only when loop.index0 is 0.
    const char *llama3 =
        "{% set loop_messages = messages %}{% for message in loop_messages %}{% set content = '<|start_header_id|>' + "
        "message['role'] + '<|end_header_id|>\n\n'+ message['content'] | trim + '<|eot_id|>' %}{% if loop.index0 == 0 "
        "%}{% set content = bos_token + content %}{% endif %}{{ content }}{% endfor %}{% if add_generation_prompt %}{{ "
        "'<|start_header_id|>assistant<|end_header_id|>\n\n' }}{% endif %}";
    // The third argument to renderChatTemplate adds variables to the template context. Here it
    // supplies the bos_token that the template reads.
    json context = {{"bos_token", "<s>"}};
    EXPECT_EQ(withTemplate(llama3)->renderChatTemplate({msg("user", "  hi  ")}, std::nullopt, context),
              "<s><|start_header_id|>user<|end_header_id|>\n\nhi<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n");

    // The "\\n" escapes reach the template as backslash-n inside a quoted string, and the template
    // language turns them into real newlines in the output.
    const char *llama2 =
        "{% if messages[0]['role'] == 'system' %}{% set loop_messages = messages[1:] %}{% set system_message = "
        "messages[0]['content'] %}{% else %}{% set loop_messages = messages %}{% set system_message = false %}{% endif "
        "%}{% for message in loop_messages %}{% if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}{{ "
        "raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}{% endif %}{% if "
        "loop.index0 == 0 and system_message != false %}{% set content = '<<SYS>>\\n' + system_message + "
        "'\\n<</SYS>>\\n\\n' + message['content'] %}{% else %}{% set content = message['content'] %}{% endif %}{% if "
        "message['role'] == 'user' %}{{ bos_token + '[INST] ' + content.strip() + ' [/INST]' }}{% elif "
        "message['role'] == 'assistant' %}{{ ' '  + content.strip() + ' ' + eos_token }}{% endif %}{% endfor %}";
    json ctx2 = {{"bos_token", "<s>"}, {"eos_token", "</s>"}};
    const auto tok = withTemplate(llama2);
    // The system message is folded into the first user turn. strip() runs on the whole joined
    // content, which starts with "<<SYS>>", so " Q " keeps its leading space and loses only the
    // trailing one.
    EXPECT_EQ(tok->renderChatTemplate({msg("system", "Sys"), msg("user", " Q "), msg("assistant", "A")}, std::nullopt, ctx2),
              "<s>[INST] <<SYS>>\nSys\n<</SYS>>\n\n Q [/INST] A </s>");
    try {
        // The second user message has loop.index0 1: (role == 'user') is true and (1 % 2 == 0) is
        // false. They differ, so raise_exception runs.
        tok->renderChatTemplate({msg("user", "a"), msg("user", "b")}, std::nullopt, ctx2);
        FAIL() << "expected the template's own exception";
    } catch (const Error &e) {
        // An exception raised by the template itself has its own error kind and keeps the
        // template's message text.
        EXPECT_EQ(e.kind(), Error::Kind::TemplateException);
        EXPECT_NE(std::string(e.what()).find("Conversation roles must alternate"), std::string::npos) << e.what();
    }
}

// ---- the template language ---------------------------------------------------

struct RenderCase {
    // The name becomes the gtest parameter name through the lambda passed to
    // INSTANTIATE_TEST_SUITE_P, so it must be a valid identifier.
    const char *name;
    const char *source;
    // Variables added to the template context for this case.
    json context;
    const char *expected;
};

class RenderTest : public ::testing::TestWithParam<RenderCase> {};

// Each case pins one piece of Jinja behaviour to an exact output string.
TEST_P(RenderTest, RendersLikeJinja)
{
    const auto &c = GetParam();
    // There are no messages and add_generation_prompt is false, so the output comes only from the
    // source and the context.
    EXPECT_EQ(withTemplate(c.source)->renderChatTemplate({}, std::nullopt, c.context, false), c.expected);
}

// Worked examples: SetInLoopDoesNotLeak expects "10201", because a set inside the loop is scoped
// to each iteration while the outer v stays 1. `-7 // 2` gives -4, rounding down as in Python.
// `'héllo' | length` gives 5: é is two bytes but counts as one character. `m.missing` and an
// undefined `u` print nothing, while attribute access on an undefined name is an error (see
// TemplateErrorTest).
INSTANTIATE_TEST_SUITE_P(
    ChatTemplate, RenderTest,
    ::testing::Values(
        // trim_blocks drops the newline after a tag; lstrip_blocks the indent before one.
        RenderCase{"TrimAndLstripBlocks", "a\n  {% if true %}\n  b\n  {% endif %}\nc", json::object(), "a\n  b\nc"},
        RenderCase{"ExplicitStrip", "a  {{- ' x ' -}}  b", json::object(), "a x b"},
        RenderCase{"PlusKeepsIndent", "  {%+ if true %}x{% endif %}", json::object(), "  x"},
        RenderCase{"Comment", "a{# note #}\nb", json::object(), "ab"},
        RenderCase{"LoopVariables",
                   "{% for x in xs %}{{ loop.index0 }}{{ loop.index }}{% if loop.first %}F{% endif %}{% if loop.last %}L{% endif %}{{ x }},{% endfor %}",
                   {{"xs", {"a", "b", "c"}}}, "01Fa,12b,23Lc,"},
        RenderCase{"LoopElseAndFilter", "{% for x in xs if x > 1 %}{{ x }}{% else %}none{% endfor %}|{% for x in [] %}x{% else %}empty{% endfor %}",
                   {{"xs", {1, 2, 3}}}, "23|empty"},
        RenderCase{"SetInLoopDoesNotLeak", "{% set v = 1 %}{% for x in [1,2] %}{% set v = x * 10 %}{{ v }}{% endfor %}{{ v }}",
                   json::object(), "10201"},
        RenderCase{"NamespaceCarriesOut", "{% set ns = namespace(n=0) %}{% for x in [1,2,3] %}{% set ns.n = ns.n + x %}{% endfor %}{{ ns.n }}|{{ ns | tojson }}",
                   json::object(), "6|{\"n\": 6}"},
        RenderCase{"BooleanLogic", "{{ a and b }},{{ a or b }},{{ not a }},{{ none or 'd' }}", {{"a", true}, {"b", false}},
                   "False,True,False,d"},
        RenderCase{"ComparisonsAndIn", "{{ 1 == 1.0 }}{{ 'a' != 'b' }}{{ 'el' in 'hello' }}{{ 2 in [1,2] }}{{ 'k' in {'k': 1} }}{{ 3 not in [1] }}",
                   json::object(), "TrueTrueTrueTrueTrueTrue"},
        RenderCase{"ConcatAndArithmetic", "{{ 'a' + 'b' ~ 1 }}{{ (1 + 2) ~ 'x' }}|{{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ 7 / 2 }} {{ 2 ** 3 }}",
                   json::object(), "ab13x|3 -4 1 3.5 8"},
        RenderCase{"FilterBindsTighterThanPlus", "{{ 'x' + '  y  ' | trim + 'z' }}", json::object(), "xyz"},
        RenderCase{"AttributesAndSubscripts", "{{ m.role }}{{ m['content'] }}{{ xs[-1] }}{{ xs[1:] }}{{ 'abc'[::-1] }}{{ m.missing }}",
                   {{"m", {{"role", "user"}, {"content", "hi"}}}, {"xs", {1, 2, 3}}}, "userhi3[2, 3]cba"},
        RenderCase{"StringMethods",
                   "{{ '  a  '.strip() }}|{{ 'xxaxx'.strip('x') }}|{{ 'abc'.startswith('ab') }}{{ 'abc'.endswith('bc') }}{{ 'abc'.startswith(('z', 'a')) }}|{{ 'a,b'.split(',') }}",
                   json::object(), "a|a|TrueTrueTrue|['a', 'b']"},
        RenderCase{"Tests", "{{ x is defined }}{{ y is defined }}{{ y is not defined }}{{ n is none }}{{ x is string }}{{ m is mapping }}",
                   {{"x", "s"}, {"n", nullptr}, {"m", json::object()}}, "TrueFalseTrueTrueTrueTrue"},
        RenderCase{"Filters", "{{ xs | length }} {{ 'héllo' | length }} {{ xs | join('-') }} {{ y | default('d') }} {{ xs | first }} {{ xs | last }}",
                   {{"xs", {1, 2, 3}}}, "3 5 1-2-3 d 1 3"},
        RenderCase{"ToJson", "{{ v | tojson }}|{{ 'é\"' | tojson }}|{{ {'b': [1, 2.5, none, true]} | tojson(indent=2) }}",
                   {{"v", {{"a", "x"}, {"b", 1}}}}, "{\"a\": \"x\", \"b\": 1}|\"é\\\"\"|{\n  \"b\": [\n    1,\n    2.5,\n    null,\n    true\n  ]\n}"},
        RenderCase{"InlineIf", "{{ 'y' if a else 'n' }}{{ 'y' if b else 'n' }}{{ 'only' if b }}", {{"a", 1}, {"b", 0}}, "yn"},
        RenderCase{"PrintsPythonStyle", "{{ t }} {{ f }} {{ n }} {{ 1.0 }} {{ [1, 'a'] }} {{ u }}",
                   {{"t", true}, {"f", false}, {"n", nullptr}}, "True False None 1.0 [1, 'a'] "},
        RenderCase{"BreakAndContinue", "{% for x in [1,2,3,4] %}{% if x == 2 %}{% continue %}{% endif %}{% if x == 4 %}{% break %}{% endif %}{{ x }}{% endfor %}",
                   json::object(), "13"},
        RenderCase{"ItemsUnpacking", "{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}", {{"d", {{"a", 1}, {"b", 2}}}}, "a=1;b=2;"},
        RenderCase{"ElifChain", "{% for x in [1,2,3] %}{% if x == 1 %}one{% elif x == 2 %}two{% else %}many{% endif %} {% endfor %}",
                   json::object(), "one two many "},
        RenderCase{"SetBlock", "{% set s %}in{{ 1 }}{% endset %}[{{ s }}]", json::object(), "[in1]"},
        RenderCase{"QuotedTagEndInString", "{{ '}}' + \"%}\" }}", json::object(), "}}%}"}),
    [](const auto &info) { return std::string(info.param.name); });

// kind is the expected Error::Kind, and messagePart is a substring the error text must contain.
struct ErrorCase {
    const char *name;
    const char *source;
    Error::Kind kind;
    const char *messagePart;
};

class TemplateErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TemplateErrorTest, FailsWithAClearError)
{
    const auto &c = GetParam();
    try {
        // Loading and rendering both sit inside the try, so an error from either step is accepted.
        // Any successful output fails the test and is printed.
        const std::string out = withTemplate(c.source)->renderChatTemplate({msg("user", "x")});
        FAIL() << "rendered \"" << out << "\" instead of failing";
    } catch (const Error &e) {
        EXPECT_EQ(e.kind(), c.kind) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.messagePart), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    ChatTemplate, TemplateErrorTest,
    ::testing::Values(
        ErrorCase{"Macro", "ok\n{% macro m() %}x{% endmacro %}", Error::Kind::TemplateSyntax, "line 2): the tag \"macro\" is not supported"},
        ErrorCase{"UnclosedTag", "{{ x ", Error::Kind::TemplateSyntax, "never closed"},
        ErrorCase{"MissingEndif", "{% if true %}x", Error::Kind::TemplateSyntax, "endif"},
        ErrorCase{"StrayEndfor", "{% endfor %}", Error::Kind::TemplateSyntax, "no matching opening tag"},
        ErrorCase{"UnknownFilter", "{{ 'a' | frobnicate }}", Error::Kind::TemplateRender, "filter \"frobnicate\""},
        ErrorCase{"UnknownMethod", "{{ 'a'.zfill(3) }}", Error::Kind::TemplateRender, "no method \"zfill\""},
        ErrorCase{"AttributeOfUndefined", "{{ nothing.role }}", Error::Kind::TemplateRender, "\"nothing\" is undefined"},
        ErrorCase{"AddStringAndNumber", "{{ 'a' + 1 }}", Error::Kind::TemplateRender, "cannot combine string and integer"},
        ErrorCase{"DivisionByZero", "{{ 1 // 0 }}", Error::Kind::TemplateRender, "division by zero"},
        ErrorCase{"IterateNumber", "{% for x in 5 %}{% endfor %}", Error::Kind::TemplateRender, "cannot iterate over integer"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ChatTemplate, MissingTemplateIsItsOwnErrorKind)
{
    // Passing null to tokenizerConfig leaves out the chat_template key entirely.
    const auto tok = tokenizer::loadTokenizer(fixture::tokenizerJson(), fixture::tokenizerConfig(nullptr), std::nullopt);
    EXPECT_FALSE(tok->hasChatTemplate());
    try {
        // Without a template, applyChatTemplate fails with MissingChatTemplate rather than a
        // syntax or render error.
        tok->applyChatTemplate({msg("user", "hi")});
        FAIL();
    } catch (const Error &e) {
        EXPECT_EQ(e.kind(), Error::Kind::MissingChatTemplate);
    }
}

TEST(ChatTemplate, NamedTemplatesAndTemplateFile)
{
    // Two named templates. Each prints a letter and a count, so the output shows which one ran.
    const json named = json::array({json{{"name", "default"}, {"template", "D{{ messages | length }}"}},
                                    json{{"name", "tool_use"}, {"template", "T{{ tools | length }}"}}});
    const auto tok = withTemplate(named);
    // With no tools given, the "default" template renders: "D" followed by the one message.
    EXPECT_EQ(tok->renderChatTemplate({msg("user", "a")}), "D1");
    // With a tools vector given, the "tool_use" template renders, and `tools | length` is 2.
    EXPECT_EQ(tok->renderChatTemplate({msg("user", "a")}, std::vector<json>{json::object(), json::object()}), "T2");

    // chat_template.jinja beside the config is the template.
    QTemporaryDir dir;
    // QTemporaryDir removes the folder when it goes out of scope at the end of the test.
    const std::filesystem::path folder = dir.path().toStdString();
    // The config written here has no chat_template key, so the template must come from the file
    // written next.
    fixture::writeFolder(folder, fixture::tokenizerJson(), fixture::tokenizerConfig(nullptr));
    fixture::writeFile(folder / "chat_template.jinja", "{% for m in messages %}[{{ m.content }}]{% endfor %}");
    // The folder overload of loadTokenizer picks up chat_template.jinja, and its loop renders each
    // message's content in brackets.
    EXPECT_EQ(tokenizer::loadTokenizer(folder)->renderChatTemplate({msg("user", "a"), msg("user", "b")}), "[a][b]");
}

TEST(ChatTemplate, AdditionalContextReachesTheTemplate)
{
    const auto tok = withTemplate("{{ eos_token }}|{{ tools }}|{{ add_generation_prompt }}|{{ mode }}");
    // eos_token comes from the config ("<|im_end|>"). tools is unset and prints as None,
    // add_generation_prompt defaults to True, and mode comes from the extra context.
    EXPECT_EQ(tok->renderChatTemplate({}, std::nullopt, json{{"mode", "fast"}}), "<|im_end|>|None|True|fast");
}

TEST(ChatTemplate, ToJsonKeepsTheOrderMessagesAndToolsWereGivenIn)
{
    // The literal {'z': 1, 'a': 2} must come out in source order, which shows tojson does not sort
    // keys.
    const auto tok = withTemplate("{{ messages[0] | tojson }}|{{ tools | tojson }}|{{ {'z': 1, 'a': 2} | tojson }}");
    // "author" is added last. Because json here is ordered_json, it must also come out last.
    const json message = {{"role", "user"}, {"content", "hi"}, {"author", "me"}};
    const std::vector<json> tools = {{{"type", "function"}, {"function", {{"name", "f"}, {"description", "d"}}}}};
    EXPECT_EQ(tok->renderChatTemplate({message}, tools),
              "{\"role\": \"user\", \"content\": \"hi\", \"author\": \"me\"}|"
              "[{\"type\": \"function\", \"function\": {\"name\": \"f\", \"description\": \"d\"}}]|"
              "{\"z\": 1, \"a\": 2}");
}

// A template file nested thousands of levels deep (a few KB of brackets) must
// be refused with a syntax error, not overflow the stack on every launch.
std::string repeated(const std::string &piece, int times)
{
    // Plain repetition. A count of zero or less gives an empty string.
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

struct DeepCase {
    const char *name;
    // A std::string rather than a const char *, because each source is built at run time by
    // repeated().
    std::string source;
};

class DeepTemplateTest : public ::testing::TestWithParam<DeepCase> {};

TEST_P(DeepTemplateTest, IsASyntaxErrorNotACrash)
{
    try {
        // The error may come from loading or from rendering. Either way it must be a
        // TemplateSyntax error mentioning "levels deep".
        withTemplate(GetParam().source)->renderChatTemplate({msg("user", "x")});
        FAIL() << "a template nested this deep was accepted";
    } catch (const Error &e) {
        EXPECT_EQ(e.kind(), Error::Kind::TemplateSyntax) << e.what();
        EXPECT_NE(std::string(e.what()).find("levels deep"), std::string::npos) << e.what();
    }
}

// 20000 levels is far past any reasonable nesting, while OrdinaryNestingStaysAllowed accepts 50,
// so the depth limit lies between those two values.
constexpr int kDeep = 20000;

// Each case nests a different construct: parentheses, list brackets, unary not and minus,
// attribute access, binary plus, filters, and nested if blocks. All must be refused the same way.
INSTANTIATE_TEST_SUITE_P(
    ChatTemplate, DeepTemplateTest,
    ::testing::Values(
        DeepCase{"Parentheses", "{{ " + repeated("(", kDeep) + "1" + repeated(")", kDeep) + " }}"},
        DeepCase{"Lists", "{{ " + repeated("[", kDeep) + repeated("]", kDeep) + " }}"},
        DeepCase{"Negations", "{{ " + repeated("not ", kDeep) + "x }}"},
        DeepCase{"Signs", "{{ " + repeated("- ", kDeep) + "1 }}"},
        DeepCase{"AttributeChain", "{{ x" + repeated(".a", kDeep) + " }}"},
        DeepCase{"Sums", "{{ 1" + repeated(" + 1", kDeep) + " }}"},
        DeepCase{"FilterChain", "{{ 'a'" + repeated(" | trim", kDeep) + " }}"},
        DeepCase{"Blocks", repeated("{% if true %}", kDeep) + "x" + repeated("{% endif %}", kDeep)}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ChatTemplate, OrdinaryNestingStaysAllowed)
{
    const int depth = 50;
    // Fifty levels each of parentheses and of nested if blocks.
    const std::string source = "{{ " + repeated("(", depth) + "1" + repeated(")", depth) + " }}"
                               + repeated("{% if true %}", depth) + "x" + repeated("{% endif %}", depth);
    // The parentheses evaluate to 1 and the innermost block prints x, giving "1x". The user
    // message is ignored because the source never reads messages.
    EXPECT_EQ(withTemplate(source)->renderChatTemplate({msg("user", "x")}), "1x");
}

} // namespace
