#pragma once

// Syntax tree of the chat-template language (a subset of Jinja2).

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tokenizer::jinja {

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

struct Expr {
    enum class Kind {
        Literal,   // value
        Variable,  // name
        Attribute, // a.name
        Subscript, // a[b]
        Slice,     // a[b:c:d] (args may be null)
        Call,      // a(args, kwargs)
        Filter,    // a | name(args, kwargs)
        Test,      // a is [not] name(args)
        Unary,     // op a  ("not", "-", "+")
        Binary,    // a op b
        Conditional, // args[0] if args[1] else args[2]
        List,      // [args]
        Dict,      // {keys[i]: args[i]}
    };
    explicit Expr(Kind k)
        : kind(k)
    {
    }
    Kind kind;
    int line = 0;
    nlohmann::ordered_json value;
    std::string name; // variable, attribute, filter, test name, or operator
    bool negated = false;
    ExprPtr a;
    std::vector<ExprPtr> args;
    std::vector<std::pair<std::string, ExprPtr>> kwargs;
    std::vector<ExprPtr> keys;
    int depth = 1; // levels of this subtree: the parser refuses trees deeper than kMaxDepth
};

// How deep expressions and statements may nest. Real chat templates stay far
// below it; the bound keeps parsing, rendering and freeing a hostile template
// from overflowing the stack.
inline constexpr int kMaxDepth = 200;

struct Node;
using NodePtr = std::shared_ptr<const Node>;
using Body = std::vector<NodePtr>;

struct Node {
    enum class Kind { Text, Output, If, For, Set, SetBlock, Break, Continue };
    explicit Node(Kind k)
        : kind(k)
    {
    }
    Kind kind;
    int line = 0;
    std::string text;                                 // Text
    ExprPtr expr;                                     // Output, Set value, For iterable
    std::vector<std::pair<ExprPtr, Body>> branches;   // If: (condition, body) in order
    Body body;                                        // For body, SetBlock body
    Body elseBody;                                    // If else, For else
    std::vector<std::string> targets;                 // For loop variables, Set name
    std::string attribute;                            // Set ns.attribute
    ExprPtr filter;                                   // For ... if filter
};

} // namespace tokenizer::jinja
