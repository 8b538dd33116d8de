#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

// Text insertion into another application through AT-SPI.
//
// Every call may block while the target application answers (each AT-SPI
// method call is bounded by kMethodTimeoutMs), so call these off the main
// thread. Calls from several threads are serialised inside the layer, since
// libatspi is not thread-safe.
namespace platform::accessibility {

// The error codes of this layer. They appear in log lines, so their values
// are stable: add new codes at the end, never renumber.
enum AccessError : int {
    // The call did what was asked. For a focus query: no error, but the
    // application has no focused element.
    kOk = 0,
    // AT-SPI is not usable: no accessibility bus, or the registry does not answer.
    kBusUnavailable = 1,
    // No application with this process id is registered on the accessibility
    // bus (it has exited, or does not expose itself to assistive technology).
    kNoSuchApplication = 2,
    // The application answered with an error or not within the time limit.
    kNoAnswer = 3,
    // The element does not take text (it has no EditableText interface, or no
    // Text interface to locate the caret and the selection).
    kNotEditable = 4,
    // The application answered the edit but refused it.
    kEditRejected = 5,
    // The caller gave up before the edit was sent; the element is unchanged.
    kAbandoned = 6,
    // The application's tree is too large to search for the focused element
    // within the bounds of focusedElement().
    kSearchLimit = 7,
    // The edit was sent but the application had not answered by the deadline.
    // The application applies it when it gets round to it (its requests are
    // handled in order), so the text is on its way; nothing else may be
    // done about it.
    kUnanswered = 8,
    // The application answered the edit as done, yet the text did not take
    // a single character of it (a field that is full, for one).
    kUnchanged = 9,
};

// The point after which no answer of the application is waited for;
// max(): only the per-call time limit applies.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Time limit for each AT-SPI method call, in milliseconds.
inline constexpr int kMethodTimeoutMs = 1500;
// Bounds of the search for the focused element: nodes visited in all, and depth.
inline constexpr int kMaxSearchNodes = 4000;
inline constexpr int kMaxSearchDepth = 64;
// Time limit of the whole search, in milliseconds (kNoAnswer when exceeded).
inline constexpr int kSearchTimeLimitMs = 3000;

// One accessible element of another application. Move-only; releasing it
// releases the AT-SPI reference.
class Element {
public:
    Element(Element &&other) noexcept;
    Element &operator=(Element &&other) noexcept;
    Element(const Element &) = delete;
    Element &operator=(const Element &) = delete;
    ~Element();

    // The AT-SPI role name ("entry", "text", "push button", ...); empty when
    // the application does not tell (or not before `deadline`).
    QString roleName(Deadline deadline = kNoDeadline) const;

    // Replaces the current selection by `text`, or inserts it at the caret
    // when nothing is selected. Returns kOk, kNotEditable, kNoAnswer,
    // kEditRejected, kAbandoned, kUnanswered or kUnchanged.
    //
    // The element's character count is read before and after the edit: a
    // non-empty text after which the count has not grown past what the
    // deletion of the selection left (read again for up to 200 ms) is
    // kUnchanged. When the count cannot be read (before `deadline`), the
    // application's answer decides alone.
    //
    // `mayWrite` is called once, right before the first call that changes the
    // element; when it returns false nothing is changed and the result is
    // kAbandoned. It lets a caller that has stopped waiting make sure that a
    // late call can no longer edit the element.
    //
    // No answer is awaited past `deadline`. Before the edit that ends the
    // call with kNoAnswer and nothing changed. Once the edit has begun, its
    // calls (delete the selection, insert the text) are all sent, in order,
    // even when an answer is missing; a missing answer then gives kUnanswered.
    int replaceSelection(const QString &text, const std::function<bool()> &mayWrite,
                         Deadline deadline = kNoDeadline);

private:
    friend struct FocusQuery;
    Element(void *accessible, bool qtApplication);
    void *m_accessible = nullptr; // AtspiAccessible*, owned
    bool m_qtApplication = false; // Qt reads InsertText's length in UTF-16 units
};

// Result of focusedElement(): an error code, and the element when one was found.
struct FocusQuery {
    int error = kOk;
    std::unique_ptr<Element> element;

    static FocusQuery found(void *accessible, bool qtApplication);
};

// The focused element of the application with process id `pid`: the
// registered application with that id, then its descendant in the focused
// state. The search follows active windows and focused containers first,
// skips hidden subtrees and containers that manage their own descendants, and
// stops after kMaxSearchNodes nodes or kMaxSearchDepth levels (kSearchLimit)
// or kSearchTimeLimitMs or `deadline`, whichever comes first (kNoAnswer).
// No element and kOk: the application has nothing focused.
FocusQuery focusedElement(int64_t pid, Deadline deadline = kNoDeadline);

} // namespace platform::accessibility
