/*
 * Parses chat-template source into a Body tree in three stages. split cuts the source into text,
 * output, statement and comment chunks and applies whitespace control. lex turns one tag's content
 * into tokens. ExprParser builds expression trees by recursive descent, and Parser builds
 * statement nodes, nesting block bodies through recursive calls that stop at end keywords. Every
 * error is thrown as a TemplateSyntax Error carrying the line of its tag, and kMaxDepth bounds
 * nesting for both expressions and blocks.
 */
#include "TemplateParser.h"

#include "tokenizer/Error.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace tokenizer::jinja {
namespace {

// Marked noreturn, so parsing functions may end with a call to it without returning a value.
[[noreturn]] void syntaxError(int line, const std::string &what)
{
    throw Error(Error::Kind::TemplateSyntax, fmt::format("The chat template cannot be parsed (line {}): {}.", line, what));
}

// ---- splitting the source into text and tags ------------------------------

struct Chunk {
    // content excludes the delimiters and any "-" or "+" markers. line is the line on which the
    // tag opens.
    enum class Kind { Text, Output, Statement, Comment } kind;
    std::string content;
    int line = 1;
    bool stripBefore = false, keepBefore = false; // "{%-" / "{%+"
    bool stripAfter = false, keepAfter = false;   // "-%}" / "+%}"
};

// Text chunks carry whatever lies between tags. Lines are counted as chunks are cut, so each tag
// records the line it starts on.
std::vector<Chunk> split(const std::string &src)
{
    std::vector<Chunk> chunks;
    std::size_t pos = 0;
    int line = 1;
    auto countLines = [](std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); };
    while (pos < src.size()) {
        std::size_t open = src.find('{', pos);
        // A '{' not followed by '{', '%' or '#' is ordinary text, and the search goes on past it.
        while (open != std::string::npos && open + 1 < src.size() && src[open + 1] != '{' && src[open + 1] != '%'
               && src[open + 1] != '#')
            open = src.find('{', open + 1);
        // With no tag opener left, or with '{' as the last character, the rest of the source
        // becomes one text chunk.
        if (open == std::string::npos || open + 1 >= src.size()) {
            chunks.push_back({Chunk::Kind::Text, src.substr(pos), line});
            break;
        }
        if (open > pos) {
            chunks.push_back({Chunk::Kind::Text, src.substr(pos, open - pos), line});
            line += countLines(std::string_view(src).substr(pos, open - pos));
        }
        const char kindChar = src[open + 1];
        Chunk chunk;
        chunk.line = line;
        chunk.kind = kindChar == '{' ? Chunk::Kind::Output : kindChar == '%' ? Chunk::Kind::Statement : Chunk::Kind::Comment;
        const std::string close = kindChar == '{' ? "}}" : kindChar == '%' ? "%}" : "#}";
        std::size_t start = open + 2;
        if (start < src.size() && src[start] == '-') {
            chunk.stripBefore = true;
            ++start;
        } else if (start < src.size() && src[start] == '+') {
            chunk.keepBefore = true;
            ++start;
        }
        std::size_t end = std::string::npos;
        // Comments end at the first "#}" even inside quotes. Other tags skip quoted strings, and a
        // backslash inside a quote skips the next character, so "{{ '}}' }}" is one tag.
        if (chunk.kind == Chunk::Kind::Comment) {
            end = src.find(close, start);
        } else {
            // Skip string literals so that "}}" inside quotes does not end the tag.
            char quote = 0;
            for (std::size_t i = start; i + 1 < src.size(); ++i) {
                const char c = src[i];
                if (quote) {
                    if (c == '\\')
                        ++i;
                    else if (c == quote)
                        quote = 0;
                } else if (c == '\'' || c == '"') {
                    quote = c;
                } else if (c == close[0] && src[i + 1] == close[1]) {
                    end = i;
                    break;
                }
            }
        }
        if (end == std::string::npos)
            syntaxError(line, fmt::format("the tag opened with \"{{{}\" is never closed", kindChar));
        std::size_t contentEnd = end;
        // A "-" or "+" just before the closing delimiter sets the after-flags and is left out of
        // content.
        if (contentEnd > start && src[contentEnd - 1] == '-') {
            chunk.stripAfter = true;
            --contentEnd;
        } else if (contentEnd > start && src[contentEnd - 1] == '+') {
            chunk.keepAfter = true;
            --contentEnd;
        }
        chunk.content = src.substr(start, contentEnd - start);
        // Counts newlines across the whole tag, delimiters included, so the next chunk's line is
        // right.
        line += countLines(std::string_view(src).substr(open, end + 2 - open));
        chunks.push_back(std::move(chunk));
        pos = end + 2;
    }

    // Whitespace control: "-" strips all whitespace on that side; otherwise
    // statements and comments drop the spaces before them on their own line
    // (lstrip_blocks) and the first newline after them (trim_blocks).
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    // Whether a text chunk begins a line: the template's start, or right after
    // a tag whose trailing newline was removed.
    std::vector<char> startsLine(chunks.size(), 0);
    // startsLine[i] is meaningful only for text chunks. The loop runs front to back, so the flag
    // for the text before a tag is already set by the tag before that text.
    if (!chunks.empty())
        startsLine[0] = 1;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        Chunk &c = chunks[i];
        if (c.kind == Chunk::Kind::Text)
            continue;
        // Statements and comments are blocks, with implicit trimming on both sides. Output tags
        // are trimmed only when they carry an explicit "-".
        const bool block = c.kind != Chunk::Kind::Output;
        if (i > 0 && chunks[i - 1].kind == Chunk::Kind::Text) {
            std::string &t = chunks[i - 1].content;
            // "-" before a tag removes every trailing whitespace character of the preceding text,
            // newlines included.
            if (c.stripBefore) {
                while (!t.empty() && isSpace(t.back()))
                    t.pop_back();
            } else if (block && !c.keepBefore) {
                // Spaces and tabs are removed only when they are all that comes before the tag on
                // its line. "a\n  " becomes "a\n", and "  " at the start of a line becomes "", but
                // "a  " stays as it is.
                std::size_t k = t.size();
                while (k > 0 && (t[k - 1] == ' ' || t[k - 1] == '\t'))
                    --k;
                if (k == 0 ? startsLine[i - 1] != 0 : t[k - 1] == '\n')
                    t.resize(k);
            }
        }
        if (i + 1 < chunks.size() && chunks[i + 1].kind == Chunk::Kind::Text) {
            std::string &t = chunks[i + 1].content;
            // startsLine is set only when the last character removed was a newline.
            if (c.stripAfter) {
                std::size_t k = 0;
                while (k < t.size() && isSpace(t[k]))
                    ++k;
                startsLine[i + 1] = k > 0 && t[k - 1] == '\n';
                t.erase(0, k);
            } else if (block && !c.keepAfter) {
                // After a block tag, exactly one leading "\r\n" or "\n" is removed, and the
                // following text then starts a line.
                if (t.rfind("\r\n", 0) == 0) {
                    t.erase(0, 2);
                    startsLine[i + 1] = 1;
                } else if (!t.empty() && t[0] == '\n') {
                    t.erase(0, 1);
                    startsLine[i + 1] = 1;
                }
            }
        }
    }
    return chunks;
}

// ---- expressions ------------------------------------------------------------

struct Token {
    // value holds the parsed number or the unescaped string. text is what names, operators and
    // error messages use.
    enum class Kind { Name, String, Integer, Float, Op, End } kind;
    std::string text;
    nlohmann::ordered_json value;
};

// line is used only in error messages. Keywords are lexed as Name tokens and told apart by the
// parser.
std::vector<Token> lex(const std::string &s, int line)
{
    std::vector<Token> out;
    std::size_t i = 0;
    // Two-character operators are listed before one-character ones, so "**" is never read as two
    // "*".
    static const std::vector<std::string> ops = {"**", "//", "==", "!=", "<=", ">=", "(", ")", "[", "]", "{", "}", ".",
                                                 ",", ":", "|", "~", "+", "-", "*", "/", "%", "<", ">", "="};
    while (i < s.size()) {
        const char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t j = i;
            while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_'))
                ++j;
            out.push_back({Token::Kind::Name, s.substr(i, j - i), {}});
            i = j;
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(c))) {
            std::size_t j = i;
            bool isFloat = false;
            // Underscores are allowed in the integer part and removed before conversion, so
            // "1_000" becomes 1000. A '.' counts as a fraction only when a digit follows it, so
            // "1." lexes as the integer 1 followed by ".".
            while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '_'))
                ++j;
            if (j + 1 < s.size() && s[j] == '.' && std::isdigit(static_cast<unsigned char>(s[j + 1]))) {
                isFloat = true;
                ++j;
                while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])))
                    ++j;
            }
            std::string digits;
            for (std::size_t k = i; k < j; ++k)
                if (s[k] != '_')
                    digits += s[k];
            try {
                if (isFloat)
                    out.push_back({Token::Kind::Float, digits, std::stod(digits)});
                else
                    out.push_back({Token::Kind::Integer, digits, std::stoll(digits)});
            } catch (const std::exception &) {
                // A literal too large for long long or double fails as a syntax error.
                syntaxError(line, fmt::format("the number {} is out of range", digits));
            }
            i = j;
            continue;
        }
        if (c == '\'' || c == '"') {
            std::string value;
            std::size_t j = i + 1;
            bool closed = false;
            while (j < s.size()) {
                const char d = s[j];
                if (d == c) {
                    closed = true;
                    ++j;
                    break;
                }
                // Recognises \n, \t, \r, \\, \' and \", and drops a backslash-newline. Any other
                // escape keeps both characters, so "\d" stays as a backslash followed by d.
                if (d == '\\' && j + 1 < s.size()) {
                    const char e = s[j + 1];
                    j += 2;
                    switch (e) {
                    case 'n': value += '\n'; break;
                    case 't': value += '\t'; break;
                    case 'r': value += '\r'; break;
                    case '\\': value += '\\'; break;
                    case '\'': value += '\''; break;
                    case '"': value += '"'; break;
                    case '\n': break;
                    default: value += '\\'; value += e; break;
                    }
                    continue;
                }
                value += d;
                ++j;
            }
            if (!closed)
                syntaxError(line, "a string literal is not closed");
            out.push_back({Token::Kind::String, value, value});
            i = j;
            continue;
        }
        bool matched = false;
        for (const std::string &op : ops) {
            if (s.compare(i, op.size(), op) == 0) {
                out.push_back({Token::Kind::Op, op, {}});
                i += op.size();
                matched = true;
                break;
            }
        }
        if (!matched)
            syntaxError(line, fmt::format("unexpected character '{}'", c));
    }
    // The End token is always last. peek clamps to it, so reading past the end keeps returning
    // End.
    out.push_back({Token::Kind::End, "", {}});
    return out;
}

// Precedence, from lowest to highest: conditional; or; and; not; comparisons with in and not in; +
// and -; ~; *, /, // and %; **; unary + and -; filters and tests; postfix. Every binary level
// loops, so operators chain to the left: "a - b - c" is (a - b) - c, and "2 ** 3 ** 2" is (2 ** 3)
// ** 2.
class ExprParser {
public:
    ExprParser(std::vector<Token> tokens, int line)
        : m_tokens(std::move(tokens))
        , m_line(line)
    {
    }

    // withCondition is false for a for loop's iterable and filter, so an "if" there is left for
    // the loop. "a if b else c if d else e" nests through the recursive expression() in the else
    // branch.
    ExprPtr expression(bool withCondition = true)
    {
        Nesting nesting(*this);
        ExprPtr e = orExpr();
        if (withCondition) {
            while (isName("if")) {
                next();
                auto cond = orExpr();
                ExprPtr otherwise;
                if (isName("else")) {
                    next();
                    otherwise = expression();
                } else {
                    otherwise = literal(nlohmann::ordered_json()); // Jinja: undefined; printed as ""
                    // With no else, the third argument is a variable whose name no template can
                    // write, since lex names start with a letter or an underscore.
                    auto u = std::make_shared<Expr>(Expr::Kind::Variable);
                    u->name = "\x01undefined";
                    u->line = m_line;
                    otherwise = u;
                }
                auto c = make(Expr::Kind::Conditional);
                c->args = {e, cond, otherwise};
                e = sealed(c);
            }
        }
        return e;
    }

    // Both clamp to the End token. next still advances m_pos, which is harmless because every
    // later read is clamped too.
    const Token &peek(std::size_t ahead = 0) const { return m_tokens[std::min(m_pos + ahead, m_tokens.size() - 1)]; }
    Token next() { return m_tokens[std::min(m_pos++, m_tokens.size() - 1)]; }
    bool isName(const char *n, std::size_t ahead = 0) const
    {
        return peek(ahead).kind == Token::Kind::Name && peek(ahead).text == n;
    }
    bool isOp(const char *o) const { return peek().kind == Token::Kind::Op && peek().text == o; }
    void expectOp(const char *o)
    {
        if (!isOp(o))
            syntaxError(m_line, fmt::format("expected '{}' but found '{}'", o, describe(peek())));
        next();
    }
    std::string expectName()
    {
        if (peek().kind != Token::Kind::Name)
            syntaxError(m_line, fmt::format("expected a name but found '{}'", describe(peek())));
        return next().text;
    }
    bool atEnd() const { return peek().kind == Token::Kind::End; }
    void expectEnd()
    {
        if (!atEnd())
            syntaxError(m_line, fmt::format("unexpected '{}'", describe(peek())));
    }
    static std::string describe(const Token &t) { return t.kind == Token::Kind::End ? "end of tag" : t.text; }

private:
    // Records how deep `e` reaches (its children are complete) and refuses a
    // tree deeper than the renderer may walk.
    ExprPtr sealed(std::shared_ptr<Expr> e)
    {
        int deepest = 0;
        auto see = [&](const ExprPtr &child) {
            if (child)
                deepest = std::max(deepest, child->depth);
        };
        see(e->a);
        for (const auto &c : e->args)
            see(c);
        for (const auto &c : e->keys)
            see(c);
        for (const auto &kw : e->kwargs)
            see(kw.second);
        e->depth = deepest + 1;
        if (e->depth > kMaxDepth)
            syntaxError(m_line, fmt::format("expressions nest more than {} levels deep", kMaxDepth));
        return e;
    }
    // Bounds the parser's own recursion (parentheses, "not not ...", "- - ...")
    // before a tree exists to measure.
    struct Nesting {
        explicit Nesting(ExprParser &p)
            : parser(p)
        {
            if (++parser.m_nesting > kMaxDepth)
                syntaxError(parser.m_line, fmt::format("expressions nest more than {} levels deep", kMaxDepth));
        }
        ~Nesting() { --parser.m_nesting; }
        ExprParser &parser;
    };

    std::shared_ptr<Expr> make(Expr::Kind k)
    {
        auto e = std::make_shared<Expr>(k);
        e->line = m_line;
        return e;
    }
    ExprPtr literal(nlohmann::ordered_json v)
    {
        auto e = make(Expr::Kind::Literal);
        e->value = std::move(v);
        return e;
    }
    ExprPtr binary(const std::string &op, ExprPtr l, ExprPtr r)
    {
        auto e = make(Expr::Kind::Binary);
        e->name = op;
        e->a = std::move(l);
        e->args = {std::move(r)};
        return sealed(e);
    }

    ExprPtr orExpr()
    {
        ExprPtr e = andExpr();
        while (isName("or")) {
            next();
            e = binary("or", e, andExpr());
        }
        return e;
    }
    ExprPtr andExpr()
    {
        ExprPtr e = notExpr();
        while (isName("and")) {
            next();
            e = binary("and", e, notExpr());
        }
        return e;
    }
    ExprPtr notExpr()
    {
        if (isName("not")) {
            next();
            Nesting nesting(*this);
            auto e = make(Expr::Kind::Unary);
            e->name = "not";
            e->a = notExpr();
            return sealed(e);
        }
        return compare();
    }
    // Comparisons chain to the left: "a < b < c" becomes (a < b) < c. "not" counts as the
    // comparison "not in" only when "in" follows it, so a lone "not" ends the loop.
    ExprPtr compare()
    {
        ExprPtr e = math1();
        for (;;) {
            static const std::set<std::string> cmp = {"==", "!=", "<", ">", "<=", ">="};
            if (peek().kind == Token::Kind::Op && cmp.count(peek().text)) {
                const std::string op = next().text;
                e = binary(op, e, math1());
            } else if (isName("in")) {
                next();
                e = binary("in", e, math1());
            } else if (isName("not") && isName("in", 1)) {
                next();
                next();
                e = binary("not in", e, math1());
            } else {
                return e;
            }
        }
    }
    ExprPtr math1()
    {
        ExprPtr e = concat();
        while (isOp("+") || isOp("-")) {
            const std::string op = next().text;
            e = binary(op, e, concat());
        }
        return e;
    }
    ExprPtr concat()
    {
        ExprPtr e = math2();
        while (isOp("~")) {
            next();
            e = binary("~", e, math2());
        }
        return e;
    }
    ExprPtr math2()
    {
        ExprPtr e = power();
        while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
            const std::string op = next().text;
            e = binary(op, e, power());
        }
        return e;
    }
    ExprPtr power()
    {
        ExprPtr e = unary();
        while (isOp("**")) {
            next();
            e = binary("**", e, unary());
        }
        return e;
    }
    ExprPtr unary()
    {
        if (isOp("-") || isOp("+")) {
            const std::string op = next().text;
            Nesting nesting(*this);
            auto e = make(Expr::Kind::Unary);
            e->name = op;
            e->a = unary();
            // Filters and tests after a unary operator apply to the negated whole: "-x|abs"
            // filters -x.
            return filters(sealed(e));
        }
        return filters(postfix(primary()));
    }
    ExprPtr primary()
    {
        const Token t = next();
        switch (t.kind) {
        case Token::Kind::Name: {
            if (t.text == "true" || t.text == "True")
                return literal(true);
            if (t.text == "false" || t.text == "False")
                return literal(false);
            if (t.text == "none" || t.text == "None")
                return literal(nullptr);
            auto e = make(Expr::Kind::Variable);
            e->name = t.text;
            return e;
        }
        case Token::Kind::String: {
            // Adjacent string literals are concatenated: "a" "b" gives "ab".
            std::string s = t.value.get<std::string>();
            while (peek().kind == Token::Kind::String)
                s += next().value.get<std::string>();
            return literal(s);
        }
        case Token::Kind::Integer:
        case Token::Kind::Float:
            return literal(t.value);
        case Token::Kind::Op:
            // "()" is an empty list. "(a,)" and "(a, b)" are lists, while "(a)" is just a.
            if (t.text == "(") {
                if (isOp(")")) {
                    next();
                    return make(Expr::Kind::List);
                }
                ExprPtr e = expression();
                if (isOp(",")) { // a tuple: treated as a list
                    auto list = make(Expr::Kind::List);
                    list->args.push_back(e);
                    while (isOp(",")) {
                        next();
                        if (isOp(")"))
                            break;
                        list->args.push_back(expression());
                    }
                    e = sealed(list);
                }
                expectOp(")");
                return e;
            }
            if (t.text == "[") {
                auto list = make(Expr::Kind::List);
                // Lists and dicts accept a trailing comma. Dict keys are full expressions.
                while (!isOp("]")) {
                    list->args.push_back(expression());
                    if (!isOp(","))
                        break;
                    next();
                }
                expectOp("]");
                return sealed(list);
            }
            if (t.text == "{") {
                auto dict = make(Expr::Kind::Dict);
                while (!isOp("}")) {
                    dict->keys.push_back(expression());
                    expectOp(":");
                    dict->args.push_back(expression());
                    if (!isOp(","))
                        break;
                    next();
                }
                expectOp("}");
                return sealed(dict);
            }
            break;
        case Token::Kind::End:
            syntaxError(m_line, "an expression is missing");
        }
        syntaxError(m_line, fmt::format("unexpected '{}'", t.text));
    }
    // A keyword argument is spotted by a Name followed by "=". Once a keyword has been seen, a
    // positional argument is an error, and a trailing comma is allowed.
    void callArguments(Expr &call)
    {
        expectOp("(");
        while (!isOp(")")) {
            if (peek().kind == Token::Kind::Name && peek(1).kind == Token::Kind::Op && peek(1).text == "=") {
                std::string key = next().text;
                next();
                call.kwargs.emplace_back(std::move(key), expression());
            } else {
                if (!call.kwargs.empty())
                    syntaxError(m_line, "a positional argument follows a keyword argument");
                call.args.push_back(expression());
            }
            if (!isOp(","))
                break;
            next();
        }
        expectOp(")");
    }
    ExprPtr postfix(ExprPtr e)
    {
        for (;;) {
            if (isOp(".")) {
                next();
                auto attr = make(Expr::Kind::Attribute);
                attr->a = e;
                // lex reads "a.0" as Name, ".", Integer, so an integer after the dot becomes a
                // subscript with that literal.
                if (peek().kind == Token::Kind::Integer) { // a.0
                    attr->kind = Expr::Kind::Subscript;
                    attr->args = {literal(next().value)};
                } else {
                    attr->name = expectName();
                }
                e = sealed(attr);
            } else if (isOp("[")) {
                next();
                // parts is indexed by the number of colons seen, giving start, stop and step.
                // "a[1:]" fills only start, and "a[::2]" fills only step. A slice's missing parts
                // stay null, and a second expression in the same part is an error.
                ExprPtr parts[3];
                int colons = 0;
                for (;;) {
                    if (isOp("]"))
                        break;
                    if (isOp(":")) {
                        next();
                        if (++colons > 2)
                            syntaxError(m_line, "a slice has too many ':'");
                        continue;
                    }
                    if (parts[colons])
                        syntaxError(m_line, fmt::format("unexpected '{}' in a subscript", describe(peek())));
                    parts[colons] = expression();
                }
                expectOp("]");
                if (colons == 0) {
                    if (!parts[0])
                        syntaxError(m_line, "an empty subscript");
                    auto sub = make(Expr::Kind::Subscript);
                    sub->a = e;
                    sub->args = {parts[0]};
                    e = sealed(sub);
                } else {
                    auto slice = make(Expr::Kind::Slice);
                    slice->a = e;
                    slice->args = {parts[0], parts[1], parts[2]};
                    e = sealed(slice);
                }
            } else if (isOp("(")) {
                auto call = make(Expr::Kind::Call);
                call->a = e;
                callArguments(*call);
                e = sealed(call);
            } else {
                return e;
            }
        }
    }
    ExprPtr filters(ExprPtr e)
    {
        // Loops so that chains such as "x|trim|upper" nest left to right.
        for (;;) {
            if (isOp("|")) {
                next();
                auto f = make(Expr::Kind::Filter);
                f->a = e;
                f->name = expectName();
                if (isOp("("))
                    callArguments(*f);
                e = sealed(f);
            } else if (isName("is")) {
                next();
                auto t = make(Expr::Kind::Test);
                t->a = e;
                if (isName("not")) {
                    next();
                    t->negated = true;
                }
                t->name = expectName();
                // Without parentheses, a test takes at most one literal argument.
                if (isOp("("))
                    callArguments(*t);
                else if (peek().kind == Token::Kind::String || peek().kind == Token::Kind::Integer
                         || peek().kind == Token::Kind::Float)
                    t->args.push_back(primary()); // "is sameas 1", "is divisibleby 3"
                e = sealed(t);
            } else {
                return e;
            }
        }
    }

    std::vector<Token> m_tokens;
    std::size_t m_pos = 0;
    int m_line;
    int m_nesting = 0;
};

// ---- statements -------------------------------------------------------------

class Parser {
public:
    explicit Parser(std::vector<Chunk> chunks)
        : m_chunks(std::move(chunks))
    {
    }

    Body parseAll()
    {
        std::string stop;
        Body body = parseBody({}, stop);
        return body;
    }

private:
    // Parses nodes until a statement whose keyword is in `ends`; its keyword is
    // returned in `stop` and its tokens stay in m_stopParser.
    Body parseBody(const std::set<std::string> &ends, std::string &stop)
    {
        // The check comes before the increment. Leave undoes the increment both on return and when
        // an exception passes through.
        if (m_nesting >= kMaxDepth)
            syntaxError(m_pos < m_chunks.size() ? m_chunks[m_pos].line : 0,
                        fmt::format("blocks nest more than {} levels deep", kMaxDepth));
        ++m_nesting;
        struct Leave {
            int &n;
            ~Leave() { --n; }
        } leave{m_nesting};
        Body body;
        while (m_pos < m_chunks.size()) {
            const Chunk &c = m_chunks[m_pos++];
            switch (c.kind) {
            case Chunk::Kind::Text:
                // Text chunks emptied by whitespace control produce no node.
                if (!c.content.empty()) {
                    auto n = std::make_shared<Node>(Node::Kind::Text);
                    n->text = c.content;
                    n->line = c.line;
                    body.push_back(n);
                }
                break;
            case Chunk::Kind::Comment:
                break;
            case Chunk::Kind::Output: {
                ExprParser p(lex(c.content, c.line), c.line);
                auto n = std::make_shared<Node>(Node::Kind::Output);
                n->line = c.line;
                n->expr = p.expression();
                p.expectEnd();
                body.push_back(n);
                break;
            }
            case Chunk::Kind::Statement: {
                auto p = std::make_shared<ExprParser>(lex(c.content, c.line), c.line);
                const std::string keyword = p->expectName();
                // Only the innermost open body sees its end keywords, because nested bodies
                // consume their own end tags first.
                if (ends.count(keyword)) {
                    stop = keyword;
                    m_stopParser = p;
                    m_stopLine = c.line;
                    return body;
                }
                body.push_back(statement(keyword, *p, c.line));
                break;
            }
            }
        }
        // *ends.rbegin() is the alphabetically last keyword: "endif" for {"elif", "else",
        // "endif"}, and "endfor" for {"else", "endfor"}.
        if (!ends.empty())
            syntaxError(m_chunks.empty() ? 1 : m_chunks.back().line,
                        fmt::format("the template ends before \"{}\"", *ends.rbegin()));
        return body;
    }

    NodePtr statement(const std::string &keyword, ExprParser &p, int line)
    {
        // Created as Text and given its real kind by the keyword branch below.
        auto n = std::make_shared<Node>(Node::Kind::Text);
        n->line = line;
        if (keyword == "if") {
            n->kind = Node::Kind::If;
            ExprPtr cond = p.expression();
            p.expectEnd();
            for (;;) {
                std::string stop;
                Body body = parseBody({"elif", "else", "endif"}, stop);
                n->branches.emplace_back(cond, std::move(body));
                if (stop == "elif") {
                    // Each elif's condition comes from the tag that stopped the previous body.
                    cond = m_stopParser->expression();
                    m_stopParser->expectEnd();
                    continue;
                }
                // Confirms that the else or endif tag holds nothing after its keyword.
                m_stopParser->expectEnd();
                if (stop == "else") {
                    n->elseBody = parseBody({"endif"}, stop);
                    m_stopParser->expectEnd();
                }
                break;
            }
        } else if (keyword == "for") {
            n->kind = Node::Kind::For;
            n->targets.push_back(p.expectName());
            while (p.isOp(",")) {
                p.next();
                n->targets.push_back(p.expectName());
            }
            if (!p.isName("in"))
                syntaxError(line, "a for loop needs \"in\"");
            p.next();
            // The iterable and the filter are parsed without conditionals, so "for x in xs if x"
            // reads "if x" as the loop filter.
            n->expr = p.expression(false);
            if (p.isName("if")) {
                p.next();
                n->filter = p.expression(false);
            }
            if (p.isName("recursive"))
                syntaxError(line, "recursive for loops are not supported");
            p.expectEnd();
            std::string stop;
            n->body = parseBody({"else", "endfor"}, stop);
            m_stopParser->expectEnd();
            if (stop == "else") {
                n->elseBody = parseBody({"endfor"}, stop);
                m_stopParser->expectEnd();
            }
        } else if (keyword == "set") {
            const std::string name = p.expectName();
            n->targets.push_back(name);
            if (p.isOp(".")) {
                p.next();
                n->attribute = p.expectName();
            }
            // Supports "set x = e", "set ns.attr = e" and the block form "set x" ... "endset". The
            // block form does not allow an attribute target.
            if (p.isOp("=")) {
                p.next();
                n->kind = Node::Kind::Set;
                n->expr = p.expression();
                p.expectEnd();
            } else if (p.atEnd() && n->attribute.empty()) {
                n->kind = Node::Kind::SetBlock;
                std::string stop;
                n->body = parseBody({"endset"}, stop);
                m_stopParser->expectEnd();
            } else {
                syntaxError(line, "this form of \"set\" is not supported");
            }
        } else if (keyword == "break" || keyword == "continue") {
            n->kind = keyword == "break" ? Node::Kind::Break : Node::Kind::Continue;
            p.expectEnd();
        } else if (keyword == "generation") {
            // transformers' marker around assistant text: renders its body as is.
            p.expectEnd();
            std::string stop;
            Body body = parseBody({"endgeneration"}, stop);
            m_stopParser->expectEnd();
            // Becomes an If whose single condition is the literal true, so its body always
            // renders.
            n->kind = Node::Kind::If;
            auto always = std::make_shared<Expr>(Expr::Kind::Literal);
            always->value = true;
            n->branches.emplace_back(always, std::move(body));
        } else if (keyword.rfind("end", 0) == 0 || keyword == "elif" || keyword == "else") {
            syntaxError(line, fmt::format("\"{}\" has no matching opening tag", keyword));
        } else {
            syntaxError(line, fmt::format("the tag \"{}\" is not supported", keyword));
        }
        return n;
    }

    std::vector<Chunk> m_chunks;
    std::size_t m_pos = 0;
    std::shared_ptr<ExprParser> m_stopParser;
    int m_stopLine = 0;
    int m_nesting = 0;
};

} // namespace

// Builds a new Parser for each call, and nothing is cached between calls.
Body parse(const std::string &source)
{
    return Parser(split(source)).parseAll();
}

} // namespace tokenizer::jinja
