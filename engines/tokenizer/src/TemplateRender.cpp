// Rendering of the chat-template subset. Values are JSON values plus
// "undefined" (a name or member that does not exist), which prints as nothing,
// is false, and iterates as empty, as in Jinja2's default Undefined.

#include "TemplateParser.h"

#include "Utf8.h"
#include "tokenizer/Error.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <map>

namespace tokenizer::jinja {
namespace {

using json = nlohmann::ordered_json;

// Caps the output buffer at 64 MiB. emit checks it before each append, and so does string
// repetition. During a set block the buffer holds only the captured text, so the cap applies to
// that capture separately.
constexpr std::size_t kMaxOutput = 64 * 1024 * 1024;
// range() fails as soon as its list would grow past this many elements.
constexpr int64_t kMaxRange = 1'000'000;
// Marks the objects that namespace() made: only those take "set ns.attr".
const char *const kNamespaceMarker = "\x01namespace";

// A template value is a JSON value plus an undefined flag. When the flag is set, j stays null and
// `what` carries the missing name, the key or a label such as "index 3" for error messages.
struct Value {
    json j;
    bool undefined = false;
    std::string what; // for messages: the name that was undefined

    Value() = default;
    // Being implicit lets code write Value{true}, Value{int64_t}, Value{std::string} or
    // Value{json} directly.
    Value(json value) // NOLINT: implicit on purpose, values are JSON
        : j(std::move(value))
    {
    }
    // The only way to build an undefined value.
    static Value undef(std::string name)
    {
        Value v;
        v.undefined = true;
        v.what = std::move(name);
        return v;
    }
};

[[noreturn]] void renderError(int line, const std::string &what)
{
    throw Error(Error::Kind::TemplateRender, fmt::format("The chat template failed to render (line {}): {}.", line, what));
}

// Gives type names for messages in Python/Jinja terms. Every JSON type not listed, integers
// included, reports "integer".
std::string typeName(const Value &v)
{
    if (v.undefined)
        return "undefined";
    switch (v.j.type()) {
    case json::value_t::null: return "none";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "list";
    case json::value_t::object: return "mapping";
    case json::value_t::number_float: return "float";
    default: return "integer";
    }
}

// Applies Python truthiness. For example, 0, 0.0, "", [] and {} are false, while the string "0"
// and [0] are true. Undefined is false.
bool truthy(const Value &v)
{
    if (v.undefined)
        return false;
    const json &j = v.j;
    switch (j.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return j.get<bool>();
    case json::value_t::string: return !j.get_ref<const std::string &>().empty();
    case json::value_t::array:
    case json::value_t::object: return !j.empty();
    case json::value_t::number_float: return j.get<double>() != 0.0;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return j.get<int64_t>() != 0;
    default: return false;
    }
}

// Formats a float the way Python prints it. fmt's "{}" gives the shortest round-trip form, then
// ".0" is added when that form has no point or exponent. For example, 3.0 formats as "3" and
// becomes "3.0", while 1e+20 is left alone.
std::string pyFloat(double d)
{
    if (std::isnan(d))
        return "nan";
    if (std::isinf(d))
        return d > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", d);
    if (s.find_first_of(".eEn") == std::string::npos)
        s += ".0";
    return s;
}

// Builds a Python repr of a string for values nested in lists and mappings.
std::string pyQuote(const std::string &s)
{
    // Single quotes are used unless the text has a ' and no ". For example, it's becomes "it's",
    // while a string with both kinds of quote keeps single quotes and escapes the inner '.
    const char q = s.find('\'') != std::string::npos && s.find('"') == std::string::npos ? '"' : '\'';
    std::string out(1, q);
    for (const char c : s) {
        // Only the backslash is prepended here; the character itself is still appended by the
        // chain below.
        if (c == q || c == '\\')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    out += q;
    return out;
}

// Converts a value to text like Python's str(). At top level a string prints raw. Inside
// containers, strings use repr quoting, so ["a", 1, true, null] prints as ['a', 1, True, None].
std::string str(const json &j, bool nested = false)
{
    switch (j.type()) {
    case json::value_t::null: return "None";
    case json::value_t::boolean: return j.get<bool>() ? "True" : "False";
    case json::value_t::string: return nested ? pyQuote(j.get<std::string>()) : j.get<std::string>();
    case json::value_t::number_float: return pyFloat(j.get<double>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return j.dump();
    case json::value_t::array: {
        std::string out = "[";
        bool first = true;
        for (const auto &e : j) {
            if (!first)
                out += ", ";
            first = false;
            out += str(e, true);
        }
        return out + "]";
    }
    case json::value_t::object: {
        std::string out = "{";
        bool first = true;
        for (const auto &[k, e] : j.items()) {
            // The namespace marker is internal, so a namespace prints only its user attributes.
            if (k == kNamespaceMarker)
                continue;
            if (!first)
                out += ", ";
            first = false;
            out += pyQuote(k) + ": " + str(e, true);
        }
        return out + "}";
    }
    // JSON kinds with no template meaning (binary, discarded) print as nothing.
    default: return "";
    }
}

// Undefined prints as the empty string, as the file header states for Jinja2's Undefined.
std::string str(const Value &v)
{
    return v.undefined ? std::string() : str(v.j);
}

// json.dumps as transformers' tojson calls it: ensure_ascii off, ", " and
// ": " separators, or an indent.
void toJson(const json &j, std::string &out, int indent, int depth)
{
    // With a negative indent nothing is written, which gives the single-line form. With indent 2
    // at depth 1 this writes a newline and two spaces.
    auto newline = [&](int d) {
        if (indent >= 0) {
            out += '\n';
            out.append(static_cast<std::size_t>(indent * d), ' ');
        }
    };
    // Example: {"a":[1,2]} with indent -1 gives {"a": [1, 2]}. With indent 2 each element goes on
    // its own line, indented two spaces per level, and the closing bracket goes back to the
    // parent's level.
    switch (j.type()) {
    case json::value_t::array: {
        if (j.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto &e : j) {
            if (!first)
                out += indent >= 0 ? "," : ", ";
            first = false;
            newline(depth + 1);
            toJson(e, out, indent, depth + 1);
        }
        newline(depth);
        out += ']';
        return;
    }
    case json::value_t::object: {
        // The empty check looks at raw size, so it runs before the namespace marker is skipped
        // below.
        if (j.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto &[k, e] : j.items()) {
            if (k == kNamespaceMarker)
                continue;
            if (!first)
                out += indent >= 0 ? "," : ", ";
            first = false;
            newline(depth + 1);
            // The key goes through nlohmann's dump with ensure_ascii off and invalid UTF-8
            // replaced, so quoting and escaping match the string values below.
            out += json(k).dump(-1, ' ', false, json::error_handler_t::replace);
            out += ": ";
            toJson(e, out, indent, depth + 1);
        }
        newline(depth);
        out += '}';
        return;
    }
    // Floats go through pyFloat so that 1.0 stays "1.0", as json.dumps writes it, instead of "1".
    case json::value_t::number_float:
        out += pyFloat(j.get<double>());
        return;
    default:
        // Strings, integers, booleans and null use nlohmann's own serialization, with non-ASCII
        // kept as UTF-8 and invalid bytes replaced rather than thrown on.
        out += j.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

// Coerces a value to an integer. Floats truncate toward zero through the cast (-2.7 becomes -2),
// and booleans give 1 or 0. Anything else, including undefined, throws a render error that names
// `what`.
int64_t toInt(const Value &v, int line, const char *what)
{
    if (!v.undefined && v.j.is_number_integer())
        return v.j.get<int64_t>();
    if (!v.undefined && v.j.is_number_float())
        return static_cast<int64_t>(v.j.get<double>());
    if (!v.undefined && v.j.is_boolean())
        return v.j.get<bool>() ? 1 : 0;
    renderError(line, fmt::format("{} must be a number, not {}", what, typeName(v)));
}

// Splits UTF-8 into code points, so string length, indexing, slicing and reversal count characters
// rather than bytes. The loop ends only because utf8::next moves i forward.
std::u32string codepoints(const std::string &s)
{
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size())
        out += utf8::next(s, i);
    return out;
}

// Converts code points back to UTF-8, the inverse of codepoints. The filters use it to turn single
// code points back into one-character strings.
std::string fromCodepoints(const std::u32string &s)
{
    std::string out;
    for (const char32_t c : s)
        utf8::append(out, c);
    return out;
}

// Covers only the ASCII whitespace set. Non-ASCII spaces are not stripped or split on.
bool isPySpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Trims bytes from the chosen ends: any byte found in `chars`, or ASCII whitespace when `chars` is
// empty. For example, "xxhix" with chars "x" gives "hi". An engaged but empty `chars` strips
// nothing. The match is byte by byte, so a multi-byte character in `chars` matches its individual
// bytes.
std::string strip(const std::string &s, const std::optional<std::string> &chars, bool left, bool right)
{
    auto drop = [&](char c) { return chars ? chars->find(c) != std::string::npos : isPySpace(c); };
    std::size_t b = 0, e = s.size();
    if (left)
        while (b < e && drop(s[b]))
            ++b;
    if (right)
        while (e > b && drop(s[e - 1]))
            --e;
    return s.substr(b, e - b);
}

// Walks a parsed Body and renders it. It keeps a stack of variable scopes, a depth counter and the
// output buffer. render builds a fresh instance for each call.
class Renderer {
public:
    // The context's members become the bottom (global) scope. A context that is not an object
    // gives an empty global scope.
    explicit Renderer(const json &context)
    {
        m_scopes.emplace_back();
        if (context.is_object())
            for (const auto &[k, v] : context.items())
                m_scopes.back()[k] = v;
    }

    // A Break or Continue that reaches the top of the template came from no enclosing loop, so it
    // is reported as an error.
    std::string run(const Body &body)
    {
        if (renderBody(body) != Flow::Normal)
            renderError(0, "\"break\" or \"continue\" outside a loop");
        return std::move(m_out);
    }

private:
    // Carries break/continue out of nested bodies. Normal means keep going.
    enum class Flow { Normal, Break, Continue };

    // The parser bounds a template's nesting; this bounds the walk itself, so
    // no tree handed to the renderer can exhaust the stack.
    struct Descent {
        // Each renderNode and eval holds one Descent, so m_depth counts live recursion frames. The
        // limit is twice kMaxDepth plus 8, because a node and its expressions both take frames.
        // The destructor restores the count on return and while an exception unwinds past a frame.
        Descent(Renderer &r, int line)
            : renderer(r)
        {
            if (++renderer.m_depth > 2 * kMaxDepth + 8)
                renderError(line, "the template nests too deeply");
        }
        ~Descent() { --renderer.m_depth; }
        Renderer &renderer;
    };

    // Stops at the first Break or Continue and hands it up, so a break inside an if body unwinds
    // to the enclosing loop without rendering the rest.
    Flow renderBody(const Body &body)
    {
        for (const NodePtr &n : body) {
            const Flow f = renderNode(*n);
            if (f != Flow::Normal)
                return f;
        }
        return Flow::Normal;
    }

    // The size check runs before appending, so the buffer never exceeds kMaxOutput.
    void emit(const std::string &s, int line)
    {
        if (m_out.size() + s.size() > kMaxOutput)
            renderError(line, "the output grows beyond 64 MiB");
        m_out += s;
    }

    // Renders one node and reports whether a break or continue must unwind.
    Flow renderNode(const Node &n)
    {
        Descent descent(*this, n.line);
        switch (n.kind) {
        case Node::Kind::Text:
            emit(n.text, n.line);
            return Flow::Normal;
        case Node::Kind::Output:
            emit(str(eval(*n.expr)), n.line);
            return Flow::Normal;
        case Node::Kind::If:
            // Branches are tried in order. Conditions after the first truthy one are never
            // evaluated, and elseBody runs only if none holds.
            for (const auto &[cond, body] : n.branches)
                if (truthy(eval(*cond)))
                    return renderBody(body);
            return renderBody(n.elseBody);
        case Node::Kind::Set:
            assign(n, eval(*n.expr));
            return Flow::Normal;
        // The current output is moved aside so the block renders into an empty buffer, then it is
        // restored. The captured text becomes the variable's value. The body's flow is still
        // returned, so a break inside a set block within a loop reaches the loop.
        case Node::Kind::SetBlock: {
            std::string saved = std::move(m_out);
            m_out.clear();
            const Flow f = renderBody(n.body);
            std::string captured = std::move(m_out);
            m_out = std::move(saved);
            assign(n, Value{captured});
            return f;
        }
        case Node::Kind::Break:
            return Flow::Break;
        case Node::Kind::Continue:
            return Flow::Continue;
        case Node::Kind::For:
            return renderFor(n);
        }
        // Reached only for a kind the switch does not list.
        return Flow::Normal;
    }

    // A plain set writes the innermost scope. Inside a for loop that is the per-iteration scope,
    // which is popped after the body, so the value is lost. That is why cross-iteration state
    // needs "set ns.attr". An attribute set searches outward for the name and changes the
    // namespace object where it is stored, so the change outlives the iteration.
    void assign(const Node &n, const Value &v)
    {
        const std::string &name = n.targets.front();
        if (n.attribute.empty()) {
            m_scopes.back()[name] = v.j; // an undefined value is stored as none
            return;
        }
        for (auto it = m_scopes.rbegin(); it != m_scopes.rend(); ++it) {
            const auto found = it->find(name);
            if (found != it->end()) {
                if (!found->second.is_object() || !found->second.contains(kNamespaceMarker))
                    renderError(n.line, fmt::format("cannot set an attribute of \"{}\", which is not a namespace()", name));
                found->second[n.attribute] = v.j;
                return;
            }
        }
        renderError(n.line, fmt::format("\"{}\" is undefined", name));
    }

    // Collects the items first: list elements, mapping keys in insertion order, or one-character
    // strings per code point. Undefined gives no items, and any other type is an error.
    Flow renderFor(const Node &n)
    {
        const Value seq = eval(*n.expr);
        std::vector<json> items;
        if (seq.undefined) {
            // Jinja iterates an undefined value as empty.
        } else if (seq.j.is_array()) {
            items.assign(seq.j.begin(), seq.j.end());
        } else if (seq.j.is_object()) {
            for (const auto &[k, v] : seq.j.items())
                items.emplace_back(k);
        } else if (seq.j.is_string()) {
            for (const char32_t c : codepoints(seq.j.get<std::string>()))
                items.emplace_back(fromCodepoints(std::u32string(1, c)));
        } else {
            renderError(n.line, fmt::format("a for loop cannot iterate over {}", typeName(seq)));
        }
        // The inline "if" filter binds the loop targets in a throwaway scope, with no `loop`
        // variable, and keeps only the items whose condition is truthy. loop.length and related
        // fields then count the kept items only.
        if (n.filter) {
            std::vector<json> kept;
            for (const json &item : items) {
                m_scopes.emplace_back();
                bindTargets(n, item);
                if (truthy(eval(*n.filter)))
                    kept.push_back(item);
                m_scopes.pop_back();
            }
            items = std::move(kept);
        }
        // The else body also runs when the filter rejected every item.
        if (items.empty())
            return renderBody(n.elseBody);
        const std::size_t count = items.size();
        for (std::size_t i = 0; i < count; ++i) {
            m_scopes.emplace_back();
            // Example with count 3 at i = 1: index0 is 1, index is 2, revindex is 2, revindex0 is
            // 1, and first and last are both false.
            json loop = {{"index0", i},          {"index", i + 1},           {"first", i == 0},
                         {"last", i + 1 == count}, {"length", count},        {"revindex", count - i},
                         {"revindex0", count - i - 1}};
            // previtem is left out on the first item and nextitem on the last, so looking them up
            // there gives undefined.
            if (i > 0)
                loop["previtem"] = items[i - 1];
            if (i + 1 < count)
                loop["nextitem"] = items[i + 1];
            m_scopes.back()["loop"] = std::move(loop);
            bindTargets(n, items[i]);
            const Flow f = renderBody(n.body);
            m_scopes.pop_back();
            // Continue needs no handling, because the body already stopped at it. A Break ends
            // only this loop, which then returns Normal, so it does not escape to an outer loop.
            if (f == Flow::Break)
                break;
        }
        return Flow::Normal;
    }

    // A single target binds the whole item. Several targets unpack a list of exactly that length,
    // as with pairs from items(). For example, [k, v] binds two names, and a three-element list
    // for two names is an error.
    void bindTargets(const Node &n, const json &item)
    {
        if (n.targets.size() == 1) {
            m_scopes.back()[n.targets[0]] = item;
            return;
        }
        if (!item.is_array() || item.size() != n.targets.size())
            renderError(n.line, fmt::format("cannot unpack {} into {} loop variables", str(item, true), n.targets.size()));
        for (std::size_t k = 0; k < n.targets.size(); ++k)
            m_scopes.back()[n.targets[k]] = item[k];
    }

    // Searches from the innermost scope outward, so loop variables shadow globals of the same
    // name. A miss gives undefined carrying the name for messages.
    Value lookup(const std::string &name) const
    {
        for (auto it = m_scopes.rbegin(); it != m_scopes.rend(); ++it) {
            const auto found = it->find(name);
            if (found != it->end())
                return Value{found->second};
        }
        return Value::undef(name);
    }

    // The four global functions. call only uses them when no variable of the same name exists.
    static bool isBuiltinFunction(const std::string &name)
    {
        return name == "raise_exception" || name == "namespace" || name == "range" || name == "strftime_now";
    }

    // Evaluates an expression. Missing names and members become undefined values, and misuse of a
    // value raises a render error.
    Value eval(const Expr &e)
    {
        Descent descent(*this, e.line);
        switch (e.kind) {
        case Expr::Kind::Literal:
            return Value{e.value};
        case Expr::Kind::Variable:
            return lookup(e.name);
        case Expr::Kind::Attribute: {
            const Value base = eval(*e.a);
            // A missing attribute gives undefined, but any access on an undefined base is an
            // error. For example, message.content with no content key gives undefined, while
            // message.content.x then fails.
            if (base.undefined)
                renderError(e.line, fmt::format("\"{}\" is undefined, so it has no attribute \"{}\"", base.what, e.name));
            // Only mappings have attributes. An attribute of a string, list or number is
            // undefined.
            if (base.j.is_object() && base.j.contains(e.name))
                return Value{base.j[e.name]};
            return Value::undef(base.what.empty() ? e.name : e.name);
        }
        case Expr::Kind::Subscript:
            // Both the base and the index are evaluated before subscript checks either.
            return subscript(e, eval(*e.a), eval(*e.args[0]));
        case Expr::Kind::Slice:
            return slice(e);
        case Expr::Kind::Call:
            return call(e);
        case Expr::Kind::Filter:
            return filter(e);
        case Expr::Kind::Test: {
            const bool r = test(e);
            // `negated` carries "is not", flipping the test result.
            return Value{e.negated ? !r : r};
        }
        case Expr::Kind::Unary: {
            const Value v = eval(*e.a);
            // "not" accepts any value, undefined included, through truthiness.
            if (e.name == "not")
                return Value{!truthy(v)};
            // Unary plus and minus keep the integer or float type. Booleans and other types are
            // rejected.
            if (!v.undefined && v.j.is_number_integer())
                return Value{e.name == "-" ? -v.j.get<int64_t>() : v.j.get<int64_t>()};
            if (!v.undefined && v.j.is_number_float())
                return Value{e.name == "-" ? -v.j.get<double>() : v.j.get<double>()};
            renderError(e.line, fmt::format("unary {} needs a number, not {}", e.name, typeName(v)));
        }
        case Expr::Kind::Binary:
            return binary(e);
        case Expr::Kind::Conditional:
            // args holds the then-value, the condition and the else-value, in that order. Only the
            // chosen branch is evaluated.
            return truthy(eval(*e.args[1])) ? eval(*e.args[0]) : eval(*e.args[2]);
        case Expr::Kind::List: {
            json list = json::array();
            // An undefined element is stored as null, because only the JSON part is kept.
            for (const auto &a : e.args)
                list.push_back(eval(*a).j);
            return Value{list};
        }
        case Expr::Kind::Dict: {
            json dict = json::object();
            // keys[i] pairs with args[i]. A repeated key keeps the last value.
            for (std::size_t i = 0; i < e.keys.size(); ++i) {
                const Value k = eval(*e.keys[i]);
                if (k.undefined || !k.j.is_string())
                    renderError(e.line, "dictionary keys must be strings");
                dict[k.j.get<std::string>()] = eval(*e.args[i]).j;
            }
            return Value{dict};
        }
        }
        renderError(e.line, "unknown expression");
    }

    // Mappings take string keys, and a missing or non-string key gives undefined named after the
    // key. For example, msg["tool_calls"] on a message without it gives undefined "tool_calls".
    // Lists and strings take integer indexes with Python negative wrap-around. On a three-item
    // list, -1 reads item 2 and -4 gives undefined "index -4".
    Value subscript(const Expr &e, const Value &base, const Value &index)
    {
        if (base.undefined)
            renderError(e.line, fmt::format("\"{}\" is undefined, so it cannot be subscripted", base.what));
        if (base.j.is_object()) {
            if (!index.undefined && index.j.is_string() && base.j.contains(index.j.get<std::string>()))
                return Value{base.j[index.j.get<std::string>()]};
            return Value::undef(index.undefined ? std::string("key") : str(index.j));
        }
        if (base.j.is_array() || base.j.is_string()) {
            if (index.undefined || !index.j.is_number_integer())
                renderError(e.line, fmt::format("a {} index must be an integer, not {}", typeName(base), typeName(index)));
            int64_t i = index.j.get<int64_t>();
            if (base.j.is_array()) {
                const auto n = static_cast<int64_t>(base.j.size());
                if (i < 0)
                    i += n;
                if (i < 0 || i >= n)
                    return Value::undef(fmt::format("index {}", index.j.get<int64_t>()));
                return Value{base.j[static_cast<std::size_t>(i)]};
            }
            const std::u32string cps = codepoints(base.j.get<std::string>());
            const auto n = static_cast<int64_t>(cps.size());
            if (i < 0)
                i += n;
            if (i < 0 || i >= n)
                return Value::undef(fmt::format("index {}", index.j.get<int64_t>()));
            return Value{fromCodepoints(cps.substr(static_cast<std::size_t>(i), 1))};
        }
        // Other values have no items: undefined, as Jinja gives for a missing member.
        return Value::undef("item");
    }

    // Implements Python slicing for lists and strings (by code point). A missing or none bound
    // takes its default, and other bounds are coerced with toInt.
    Value slice(const Expr &e)
    {
        const Value base = eval(*e.a);
        auto bound = [&](const ExprPtr &p) -> std::optional<int64_t> {
            if (!p)
                return std::nullopt;
            const Value v = eval(*p);
            if (!v.undefined && v.j.is_null())
                return std::nullopt;
            return toInt(v, e.line, "a slice bound");
        };
        const auto start = bound(e.args[0]), stop = bound(e.args[1]), stepOpt = bound(e.args[2]);
        const int64_t step = stepOpt.value_or(1);
        // A zero step would make the index loop below never end.
        if (step == 0)
            renderError(e.line, "a slice step cannot be zero");
        auto indices = [&](int64_t n) {
            std::vector<int64_t> out;
            // Negative bounds count from the end. They are then clamped to [0, n] for a forward
            // step and to [-1, n-1] for a backward one. Example: "hello"[::-1] starts at 4, stops
            // before -1, and gives "olleh". On five items, [1:-1] gives indexes 1, 2 and 3.
            auto clamp = [&](std::optional<int64_t> v, int64_t dflt) {
                if (!v)
                    return dflt;
                int64_t x = *v < 0 ? *v + n : *v;
                if (step > 0)
                    return std::clamp<int64_t>(x, 0, n);
                return std::clamp<int64_t>(x, -1, n - 1);
            };
            const int64_t b = clamp(start, step > 0 ? 0 : n - 1);
            const int64_t s = clamp(stop, step > 0 ? n : -1);
            for (int64_t i = b; step > 0 ? i < s : i > s; i += step)
                out.push_back(i);
            return out;
        };
        if (!base.undefined && base.j.is_array()) {
            json out = json::array();
            for (const int64_t i : indices(static_cast<int64_t>(base.j.size())))
                out.push_back(base.j[static_cast<std::size_t>(i)]);
            return Value{out};
        }
        if (!base.undefined && base.j.is_string()) {
            const std::u32string cps = codepoints(base.j.get<std::string>());
            std::u32string out;
            for (const int64_t i : indices(static_cast<int64_t>(cps.size())))
                out += cps[static_cast<std::size_t>(i)];
            return Value{fromCodepoints(out)};
        }
        renderError(e.line, fmt::format("cannot slice {}", typeName(base)));
    }

    // Evaluates positional arguments in order and keeps undefined ones, so each caller decides how
    // to treat them.
    std::vector<Value> evalArgs(const Expr &e)
    {
        std::vector<Value> out;
        for (const auto &a : e.args)
            out.push_back(eval(*a));
        return out;
    }

    // Evaluates the first keyword argument with the given name, anew on each call. Absent gives
    // nullopt.
    std::optional<Value> kwarg(const Expr &e, const std::string &name)
    {
        for (const auto &[k, v] : e.kwargs)
            if (k == name)
                return eval(*v);
        return std::nullopt;
    }

    // Takes the i-th argument as a string. A missing, undefined or non-string argument is a render
    // error naming `what`.
    std::string stringArg(const Expr &e, const std::vector<Value> &args, std::size_t i, const char *what)
    {
        if (i >= args.size() || args[i].undefined || !args[i].j.is_string())
            renderError(e.line, fmt::format("{} needs a string argument", what));
        return args[i].j.get<std::string>();
    }

    // Handles three call forms. An unshadowed builtin name runs callBuiltin. A call on an
    // attribute such as x.strip() runs callMethod on the evaluated base. Every other callee is an
    // error, so templates cannot call values they hold, and a variable named "range" hides the
    // builtin.
    Value call(const Expr &e)
    {
        const Expr &callee = *e.a;
        if (callee.kind == Expr::Kind::Variable && isBuiltinFunction(callee.name) && lookup(callee.name).undefined)
            return callBuiltin(e, callee.name);
        if (callee.kind == Expr::Kind::Attribute)
            return callMethod(e, eval(*callee.a), callee.name);
        const Value v = eval(callee);
        renderError(e.line, fmt::format("{} is not callable", v.undefined ? "\"" + v.what + "\" (undefined)" : typeName(v)));
    }

    // Arguments are evaluated before the function is chosen.
    Value callBuiltin(const Expr &e, const std::string &name)
    {
        const std::vector<Value> args = evalArgs(e);
        if (name == "raise_exception") {
            // Throws TemplateException rather than TemplateRender, so callers can tell a
            // template's deliberate error from a rendering failure. With no argument the message
            // is empty.
            const std::string message = args.empty() ? std::string() : str(args[0]);
            throw Error(Error::Kind::TemplateException, fmt::format("The chat template reported an error: {}", message));
        }
        if (name == "namespace") {
            // Copies an optional first mapping argument, then overlays the keyword arguments, then
            // adds the marker that assign requires for "set ns.attr".
            json ns = json::object();
            if (!args.empty() && !args[0].undefined && args[0].j.is_object())
                ns = args[0].j;
            for (const auto &[k, v] : e.kwargs)
                ns[k] = eval(*v).j;
            ns[kNamespaceMarker] = true;
            return Value{ns};
        }
        // Follows Python's range. For example, range(3) gives [0, 1, 2], range(1, 7, 2) gives [1,
        // 3, 5], and range(5, 0, -2) gives [5, 3, 1]. With no arguments the list is empty.
        if (name == "range") {
            int64_t start = 0, stop = 0, step = 1;
            if (args.size() == 1) {
                stop = toInt(args[0], e.line, "range()");
            } else if (args.size() >= 2) {
                start = toInt(args[0], e.line, "range()");
                stop = toInt(args[1], e.line, "range()");
                if (args.size() >= 3)
                    step = toInt(args[2], e.line, "range()");
            }
            if (step == 0)
                renderError(e.line, "range() step cannot be zero");
            json out = json::array();
            for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
                // The length is checked before each push, so a huge range fails without building
                // more than kMaxRange items.
                if (out.size() >= static_cast<std::size_t>(kMaxRange))
                    renderError(e.line, "range() is too long");
                out.push_back(i);
            }
            return Value{out};
        }
        // strftime_now(format)
        const std::string format = stringArg(e, args, 0, "strftime_now()");
        // Formats the current local time with the C strftime codes. A result that does not fit the
        // 256-byte buffer makes strftime return 0, which gives an empty string.
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        char buffer[256];
        const std::size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), &tm);
        return Value{std::string(buffer, n)};
    }

    // Implements the Python str and dict methods that chat templates call. Any other type or name
    // is a render error.
    Value callMethod(const Expr &e, const Value &self, const std::string &name)
    {
        if (self.undefined)
            renderError(e.line, fmt::format("\"{}\" is undefined, so it has no method \"{}\"", self.what, name));
        const std::vector<Value> args = evalArgs(e);
        if (self.j.is_string()) {
            const std::string &s = self.j.get_ref<const std::string &>();
            // No argument, or None, means strip ASCII whitespace. Otherwise the argument must be a
            // string.
            auto optChars = [&]() -> std::optional<std::string> {
                if (args.empty() || args[0].j.is_null())
                    return std::nullopt;
                return stringArg(e, args, 0, name.c_str());
            };
            if (name == "strip")
                return Value{strip(s, optChars(), true, true)};
            if (name == "lstrip")
                return Value{strip(s, optChars(), true, false)};
            if (name == "rstrip")
                return Value{strip(s, optChars(), false, true)};
            // A list argument acts like Python's tuple form. Non-string entries are skipped, and
            // any match is true. For example, "abc".startswith(["x", "ab"]) is true.
            if (name == "startswith" || name == "endswith") {
                std::vector<std::string> candidates;
                if (!args.empty() && args[0].j.is_array()) {
                    for (const auto &c : args[0].j)
                        if (c.is_string())
                            candidates.push_back(c.get<std::string>());
                } else {
                    candidates.push_back(stringArg(e, args, 0, name.c_str()));
                }
                for (const auto &c : candidates) {
                    // rfind from position 0 checks only the prefix position, and the endswith
                    // branch compares the tail in place.
                    const bool hit = name == "startswith" ? s.rfind(c, 0) == 0
                                                          : s.size() >= c.size() && s.compare(s.size() - c.size(), c.size(), c) == 0;
                    if (hit)
                        return Value{true};
                }
                return Value{false};
            }
            // Only ASCII letters change. UTF-8 multi-byte sequences pass through intact.
            if (name == "lower" || name == "upper") {
                std::string out = s;
                for (char &c : out)
                    if (static_cast<unsigned char>(c) < 0x80)
                        c = static_cast<char>(name == "lower" ? std::tolower(c) : std::toupper(c));
                return Value{out};
            }
            // Replaces non-overlapping matches from left to right. For example,
            // "aaa".replace("aa", "b") gives "ba".
            if (name == "replace") {
                const std::string from = stringArg(e, args, 0, "replace()"), to = stringArg(e, args, 1, "replace()");
                if (from.empty())
                    renderError(e.line, "replace() of an empty string is not supported");
                std::string out;
                std::size_t pos = 0, hit;
                while ((hit = s.find(from, pos)) != std::string::npos) {
                    out.append(s, pos, hit - pos);
                    out += to;
                    pos = hit + from.size();
                }
                out.append(s, pos);
                return Value{out};
            }
            // With no separator, runs of whitespace split and empty pieces are dropped, so "  a  b
            // " gives ["a", "b"]. With a separator, empty pieces are kept: "a,,b" gives ["a", "",
            // "b"], and "" gives [""].
            if (name == "split") {
                json out = json::array();
                if (args.empty() || args[0].j.is_null()) {
                    std::size_t i = 0;
                    while (i < s.size()) {
                        while (i < s.size() && isPySpace(s[i]))
                            ++i;
                        std::size_t j = i;
                        while (j < s.size() && !isPySpace(s[j]))
                            ++j;
                        if (j > i)
                            out.push_back(s.substr(i, j - i));
                        i = j;
                    }
                } else {
                    const std::string sep = stringArg(e, args, 0, "split()");
                    if (sep.empty())
                        renderError(e.line, "split() with an empty separator");
                    std::size_t pos = 0, hit;
                    while ((hit = s.find(sep, pos)) != std::string::npos) {
                        out.push_back(s.substr(pos, hit - pos));
                        pos = hit + sep.size();
                    }
                    out.push_back(s.substr(pos));
                }
                return Value{out};
            }
        }
        if (self.j.is_object()) {
            // The namespace marker is skipped, so a namespace lists only its user attributes.
            if (name == "items" || name == "keys" || name == "values") {
                json out = json::array();
                for (const auto &[k, v] : self.j.items()) {
                    if (k == kNamespaceMarker)
                        continue;
                    if (name == "items")
                        out.push_back(json::array({k, v}));
                    else if (name == "keys")
                        out.push_back(k);
                    else
                        out.push_back(v);
                }
                return Value{out};
            }
            // A missing key gives the second argument if one was passed, otherwise none.
            if (name == "get") {
                const std::string key = stringArg(e, args, 0, "get()");
                if (self.j.contains(key))
                    return Value{self.j[key]};
                return args.size() > 1 ? args[1] : Value{json()};
            }
        }
        renderError(e.line, fmt::format("{} has no method \"{}\"", typeName(self), name));
    }

    // Applies a filter. The value and the positional arguments are evaluated first.
    Value filter(const Expr &e)
    {
        const Value v = eval(*e.a);
        const std::vector<Value> args = evalArgs(e);
        const std::string &name = e.name;
        if (name == "default" || name == "d") {
            // "default" is the only filter that accepts undefined, so it runs before the undefined
            // check. With boolean true, passed as the second argument or as a keyword, falsy
            // values are replaced as well. For example, ""|default("x") stays "", but
            // ""|default("x", true) gives "x". With no argument the fallback is "".
            const bool boolean = (args.size() > 1 && truthy(args[1])) || (kwarg(e, "boolean") && truthy(*kwarg(e, "boolean")));
            if (v.undefined || (boolean && !truthy(v)))
                return args.empty() ? Value{std::string()} : args[0];
            return v;
        }
        if (v.undefined)
            renderError(e.line, fmt::format("\"{}\" is undefined (filter \"{}\")", v.what, name));
        const json &j = v.j;
        // A non-string value is stringified, then stripped of whitespace; the chars argument
        // applies only to strings.
        if (name == "trim") {
            if (!j.is_string())
                return Value{strip(str(j), std::nullopt, true, true)};
            return Value{strip(j.get<std::string>(), args.empty() ? std::nullopt : std::optional(stringArg(e, args, 0, "trim")),
                               true, true)};
        }
        // The indent keyword takes priority over a positional indent. None or a missing indent
        // gives the compact one-line form.
        if (name == "tojson") {
            int indent = -1;
            if (const auto i = kwarg(e, "indent"); i && !i->j.is_null())
                indent = static_cast<int>(toInt(*i, e.line, "tojson indent"));
            else if (!args.empty() && !args[0].j.is_null())
                indent = static_cast<int>(toInt(args[0], e.line, "tojson indent"));
            std::string out;
            toJson(j, out, indent, 0);
            return Value{out};
        }
        // Strings count code points, so "héllo" has length 5, not its 6 bytes.
        if (name == "length" || name == "count") {
            if (j.is_string())
                return Value{static_cast<int64_t>(codepoints(j.get<std::string>()).size())};
            if (j.is_array() || j.is_object())
                return Value{static_cast<int64_t>(j.size())};
            renderError(e.line, fmt::format("{} has no length", typeName(v)));
        }
        if (name == "string")
            return Value{str(j)};
        // Strings parse with stoll, which skips leading whitespace and reads only a numeric
        // prefix, so "12abc" gives 12. Text with no number, or out of range, gives 0. Other values
        // go through toInt, so 3.9 gives 3.
        if (name == "int") {
            if (j.is_string()) {
                try {
                    return Value{static_cast<int64_t>(std::stoll(j.get<std::string>()))};
                } catch (const std::exception &) {
                    return Value{int64_t(0)};
                }
            }
            return Value{toInt(v, e.line, "int")};
        }
        // Stringifies first, then changes the case of ASCII letters only.
        if (name == "upper" || name == "lower") {
            std::string s = str(j);
            for (char &c : s)
                if (static_cast<unsigned char>(c) < 0x80)
                    c = static_cast<char>(name == "lower" ? std::tolower(c) : std::toupper(c));
            return Value{s};
        }
        // The separator and the items are stringified without repr quoting, so ["a", 1]|join(",")
        // gives "a,1".
        if (name == "join") {
            const std::string sep = args.empty() ? std::string() : str(args[0]);
            if (!j.is_array())
                renderError(e.line, fmt::format("join needs a list, not {}", typeName(v)));
            std::string out;
            bool first = true;
            for (const auto &item : j) {
                if (!first)
                    out += sep;
                first = false;
                out += str(item);
            }
            return Value{out};
        }
        // An empty list or string gives undefined, named after the filter.
        if (name == "first" || name == "last") {
            if (j.is_array())
                return j.empty() ? Value::undef(name) : Value{name == "first" ? j.front() : j.back()};
            if (j.is_string()) {
                const std::u32string cps = codepoints(j.get<std::string>());
                if (cps.empty())
                    return Value::undef(name);
                return Value{fromCodepoints(std::u32string(1, name == "first" ? cps.front() : cps.back()))};
            }
            renderError(e.line, fmt::format("{} of {}", name, typeName(v)));
        }
        // A mapping becomes its keys. A string becomes one-character strings, split by code point.
        if (name == "list") {
            if (j.is_array())
                return v;
            json out = json::array();
            if (j.is_string()) {
                for (const char32_t c : codepoints(j.get<std::string>()))
                    out.push_back(fromCodepoints(std::u32string(1, c)));
                return Value{out};
            }
            if (j.is_object()) {
                for (const auto &[k, x] : j.items())
                    out.push_back(k);
                return Value{out};
            }
            renderError(e.line, fmt::format("list of {}", typeName(v)));
        }
        // Produces [key, value] pairs, which a two-target for loop can unpack.
        if (name == "items") {
            if (!j.is_object())
                renderError(e.line, fmt::format("items of {}", typeName(v)));
            json out = json::array();
            for (const auto &[k, x] : j.items())
                out.push_back(json::array({k, x}));
            return Value{out};
        }
        // Strings are reversed by code point, so multi-byte characters stay valid.
        if (name == "reverse") {
            if (j.is_array()) {
                json out = json::array();
                for (auto it = j.rbegin(); it != j.rend(); ++it)
                    out.push_back(*it);
                return Value{out};
            }
            if (j.is_string()) {
                std::u32string cps = codepoints(j.get<std::string>());
                std::reverse(cps.begin(), cps.end());
                return Value{fromCodepoints(cps)};
            }
            renderError(e.line, fmt::format("reverse of {}", typeName(v)));
        }
        renderError(e.line, fmt::format("the filter \"{}\" is not supported", name));
    }

    // Evaluates an "is" test. The negation is applied by eval.
    bool test(const Expr &e)
    {
        const std::string &name = e.name;
        if (name == "defined" || name == "undefined") {
            const Expr &x = *e.a;
            // A builtin function name counts as defined, as in Jinja's globals.
            const bool defined = x.kind == Expr::Kind::Variable && isBuiltinFunction(x.name) ? true : !eval(x).undefined;
            return name == "defined" ? defined : !defined;
        }
        const Value v = eval(*e.a);
        const json &j = v.j;
        const bool def = !v.undefined;
        // The `def` guard makes every type test false for undefined.
        if (name == "none")
            return def && j.is_null();
        if (name == "string")
            return def && j.is_string();
        if (name == "number")
            return def && j.is_number();
        if (name == "integer")
            return def && j.is_number_integer();
        if (name == "float")
            return def && j.is_number_float();
        if (name == "boolean")
            return def && j.is_boolean();
        if (name == "true")
            return def && j.is_boolean() && j.get<bool>();
        if (name == "false")
            return def && j.is_boolean() && !j.get<bool>();
        if (name == "mapping")
            return def && j.is_object();
        // "sequence" means list or string. "iterable" also accepts mappings.
        if (name == "sequence" || name == "iterable")
            return def && (j.is_array() || j.is_string() || (name == "iterable" && j.is_object()));
        // The value is coerced with toInt, so floats are truncated first. The == 0 comparison
        // classifies negatives correctly: -3 % 2 is -1, so -3 is odd.
        if (name == "even" || name == "odd") {
            const int64_t n = toInt(v, e.line, name.c_str());
            return (n % 2 == 0) == (name == "even");
        }
        // All three names use value equality here.
        if (name == "eq" || name == "equalto" || name == "sameas") {
            const std::vector<Value> args = evalArgs(e);
            if (args.empty())
                renderError(e.line, fmt::format("the test \"{}\" needs an argument", name));
            return equal(v, args[0]);
        }
        renderError(e.line, fmt::format("the test \"{}\" is not supported", name));
    }

    // Undefined equals only undefined. Other values use the library's JSON equality.
    static bool equal(const Value &a, const Value &b)
    {
        if (a.undefined || b.undefined)
            return a.undefined && b.undefined;
        return a.j == b.j;
    }

    // "and" and "or" short-circuit and return an operand itself, as in Python. For example, "" or
    // "x" gives "x", and 0 and f() gives 0 without calling f.
    Value binary(const Expr &e)
    {
        const std::string &op = e.name;
        if (op == "and") {
            const Value l = eval(*e.a);
            return truthy(l) ? eval(*e.args[0]) : l;
        }
        if (op == "or") {
            const Value l = eval(*e.a);
            return truthy(l) ? l : eval(*e.args[0]);
        }
        const Value l = eval(*e.a);
        const Value r = eval(*e.args[0]);
        if (op == "==")
            return Value{equal(l, r)};
        if (op == "!=")
            return Value{!equal(l, r)};
        // "~" concatenates the str forms, so an undefined side adds nothing.
        if (op == "~")
            return Value{str(l) + str(r)};
        // A string on the right means substring search, a list means element equality, and a
        // mapping means key presence. An undefined left side is never found in a list or mapping.
        if (op == "in" || op == "not in") {
            bool found = false;
            if (r.undefined)
                renderError(e.line, fmt::format("\"{}\" is undefined (right of \"in\")", r.what));
            if (r.j.is_string()) {
                if (l.undefined || !l.j.is_string())
                    renderError(e.line, fmt::format("\"in <string>\" needs a string on the left, not {}", typeName(l)));
                found = r.j.get<std::string>().find(l.j.get<std::string>()) != std::string::npos;
            } else if (r.j.is_array()) {
                for (const auto &x : r.j)
                    if (!l.undefined && x == l.j) {
                        found = true;
                        break;
                    }
            } else if (r.j.is_object()) {
                found = !l.undefined && l.j.is_string() && r.j.contains(l.j.get<std::string>());
            } else {
                renderError(e.line, fmt::format("\"in\" needs a string, list or mapping on the right, not {}", typeName(r)));
            }
            return Value{op == "in" ? found : !found};
        }
        // From here on, every operator needs both sides defined.
        if (l.undefined || r.undefined)
            renderError(e.line, fmt::format("\"{}\" is undefined (operator {})", l.undefined ? l.what : r.what, op));
        const json &a = l.j, &b = r.j;
        // "+" joins two strings or two lists. Other pairings fall through to the numeric rules
        // below.
        if (op == "+") {
            if (a.is_string() && b.is_string())
                return Value{a.get<std::string>() + b.get<std::string>()};
            if (a.is_array() && b.is_array()) {
                json out = a;
                for (const auto &x : b)
                    out.push_back(x);
                return Value{out};
            }
        }
        // String repetition works in either order. A count of zero or less gives "".
        if (op == "*" && ((a.is_string() && b.is_number_integer()) || (a.is_number_integer() && b.is_string()))) {
            const std::string s = a.is_string() ? a.get<std::string>() : b.get<std::string>();
            const int64_t n = a.is_string() ? b.get<int64_t>() : a.get<int64_t>();
            if (n > 0 && s.size() * static_cast<std::size_t>(n) > kMaxOutput)
                renderError(e.line, "a repeated string is too long");
            std::string out;
            for (int64_t i = 0; i < n; ++i)
                out += s;
            return Value{out};
        }
        // Booleans take part in arithmetic and comparison as 0 and 1.
        const bool numbers = (a.is_number() || a.is_boolean()) && (b.is_number() || b.is_boolean());
        // Numbers compare as doubles and strings compare lexicographically. Any other pairing is
        // an error.
        if (op == "<" || op == ">" || op == "<=" || op == ">=") {
            int c = 0;
            if (numbers) {
                const double x = a.is_boolean() ? a.get<bool>() : a.get<double>();
                const double y = b.is_boolean() ? b.get<bool>() : b.get<double>();
                c = x < y ? -1 : x > y ? 1 : 0;
            } else if (a.is_string() && b.is_string()) {
                c = a.get<std::string>().compare(b.get<std::string>());
                c = c < 0 ? -1 : c > 0 ? 1 : 0;
            } else {
                renderError(e.line, fmt::format("cannot compare {} with {}", typeName(l), typeName(r)));
            }
            const bool result = op == "<" ? c < 0 : op == ">" ? c > 0 : op == "<=" ? c <= 0 : c >= 0;
            return Value{result};
        }
        if (!numbers)
            renderError(e.line, fmt::format("operator {} cannot combine {} and {}", op, typeName(l), typeName(r)));
        // The integer path applies only when neither side is a float.
        const bool ints = (a.is_number_integer() || a.is_boolean()) && (b.is_number_integer() || b.is_boolean());
        auto asInt = [](const json &x) { return x.is_boolean() ? int64_t(x.get<bool>()) : x.get<int64_t>(); };
        auto asDouble = [](const json &x) { return x.is_boolean() ? double(x.get<bool>()) : x.get<double>(); };
        if (ints) {
            const int64_t x = asInt(a), y = asInt(b);
            if (op == "+")
                return Value{x + y};
            if (op == "-")
                return Value{x - y};
            if (op == "*")
                return Value{x * y};
            if ((op == "//" || op == "%" || op == "/") && y == 0)
                renderError(e.line, "division by zero");
            if (op == "//") {
                // C++ division truncates toward zero, and Python's // floors. For example, -7 // 2
                // first gives -3; the remainder is nonzero and the signs differ, so the result is
                // -4.
                int64_t q = x / y;
                if ((x % y != 0) && ((x < 0) != (y < 0)))
                    --q;
                return Value{q};
            }
            if (op == "%") {
                // Makes the remainder take the divisor's sign, as in Python. For example, -7 % 2
                // first gives -1 and is adjusted to 1, while 7 % -2 gives -1.
                int64_t m = x % y;
                if (m != 0 && ((m < 0) != (y < 0)))
                    m += y;
                return Value{m};
            }
            // True division always gives a float: 7 / 2 gives 3.5.
            if (op == "/")
                return Value{static_cast<double>(x) / static_cast<double>(y)};
            // A negative exponent gives a float (2 ** -1 is 0.5). Otherwise the power is computed
            // in double and converted back to an integer.
            if (op == "**") {
                if (y < 0)
                    return Value{std::pow(static_cast<double>(x), static_cast<double>(y))};
                return Value{static_cast<int64_t>(std::pow(static_cast<double>(x), static_cast<double>(y)))};
            }
        }
        // The float path handles mixed integer and float operands.
        const double x = asDouble(a), y = asDouble(b);
        if (op == "+")
            return Value{x + y};
        if (op == "-")
            return Value{x - y};
        if (op == "*")
            return Value{x * y};
        if (op == "**")
            return Value{std::pow(x, y)};
        // Reached only by /, // and %, since +, -, * and ** have already returned.
        if (y == 0.0)
            renderError(e.line, "division by zero");
        if (op == "/")
            return Value{x / y};
        if (op == "//")
            return Value{std::floor(x / y)};
        // Python-style float modulo takes the divisor's sign. For example, -7.0 % 2.0 gives -7 - 2
        // * floor(-3.5), which is 1.
        if (op == "%")
            return Value{x - y * std::floor(x / y)};
        renderError(e.line, fmt::format("unknown operator {}", op));
    }

    // Index 0 holds the globals from the context. renderFor pushes one scope per iteration and one
    // per filter check, and pops it after use.
    std::vector<std::map<std::string, json>> m_scopes;
    // The current recursion depth, maintained by Descent.
    int m_depth = 0;
    // The output built so far. SetBlock swaps it out temporarily to capture a body.
    std::string m_out;
};

} // namespace

// Each call uses a new Renderer, so no variables or output carry over between renders.
std::string render(const Body &body, const nlohmann::ordered_json &context)
{
    return Renderer(context).run(body);
}

} // namespace tokenizer::jinja
