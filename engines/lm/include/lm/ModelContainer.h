#pragma once

// A loaded model with its tokenizer, and the one KV cache that every call
// shares. Calls are serialised: two overlapping generations queue and never
// interleave on the cache. The cache keeps the tokens of the previous call, so
// a prompt that starts like the previous one only prefills its new tail.

#include "lm/Generation.h"
#include "lm/Qwen2Model.h"
#include "lm/RuntimeInterfaces.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace lm {

struct ContainerOptions {
    int contextSize = 4096; // positions of the KV cache (prompt + answer)
    int threads = 0;        // 0: the engines' shared policy, worked out for each call (threads::engineThreadCountNow)
    bool reusePrefix = true;
    int maxDraftTokens = 10; // 0 turns prompt-lookup drafting off
    // The prompt runs in steps, each finished one staying in the cache, so a
    // call cut off during its prompt leaves that much for the next call. A
    // step takes up to this many tokens, or as many as the cache already
    // holds when that is more (at most the call's prefill step size): a call
    // that is cut off loses at most half of what it had computed, and a long
    // prompt runs in few steps.
    int prefillChunk = 64;
    // Called on the generating thread after each prompt step with the number
    // of prompt tokens now cached.
    std::function<void(int)> onPrefillStep;
};

// How many tokens the next step drafts. The 4-bit kernel takes any number of
// rows in one pass over the weights, each row costing a little more than the
// one before (measured at 4 threads, in steps: 2 rows 1.18, 4 rows 1.47,
// 9 rows 2.10, 12 rows 2.64), so a draft is sent as found, never padded. The
// cap grows in quanta of `quantum` rows: a draft starts with
// up to 3 tokens beside the generated one, a further quantum is allowed only
// after a step that accepted every drafted token, and given back as soon as a
// step accepts fewer than it would need. A step that accepts nothing stops
// drafting; while it rests, every probeEvery-th step drafts the first quantum
// again to see whether drafts pay once more. The cap never passes the kernel's
// one pass (q4::maxPassTokens rows). It lives across calls, so a model that
// rewrites its transcripts costs what plain greedy decoding costs.
class DraftCap {
public:
    static constexpr int probeEvery = 8;
    static constexpr int quantum = 4;
    explicit DraftCap(int maxDraft);
    int limit() const;
    // After every decode step, with what it drafted and accepted.
    void record(int drafted, int accepted);

private:
    int limitFor(int quanta) const;
    int mostQuanta() const;
    int m_max;
    int m_quanta = 1;       // rows of the verifying batch, in quanta; 0 while drafting rests
    int m_restingSteps = 0; // steps without a draft while resting
};

class ModelContainer : public LanguageModel {
public:
    ModelContainer(std::shared_ptr<const Qwen2Model> model, std::shared_ptr<Tokenizer> tokenizer,
                   std::set<std::string> extraEosTokens = {}, ContainerOptions options = {});
    ~ModelContainer() override;

    // The chat rendered through the tokenizer's chat template. Without a
    // template, the message texts joined by two line feeds are encoded instead
    // (after a notice on stdout). Throws on any other tokenizer failure.
    LMInput prepare(const UserInput &input) override;

    // Greedy generation: streams text chunks through `onEvent`, then a
    // completion record. Stops at an end-of-sequence token, after maxTokens, or
    // within one forward pass after `cancel` becomes true (then with no further
    // event). Blocks the calling thread, waiting first for any other call.
    // Throws GenerationError (prompt too long, unsupported settings).
    GenerationInfo generate(const LMInput &input, const GenerateParameters &parameters, const EventCallback &onEvent,
                            const std::atomic<bool> *cancel = nullptr) override;

    const Tokenizer &tokenizer() const { return *m_tokenizer; }
    const Qwen2Model &model() const { return *m_model; }
    const std::set<TokenId> &eosTokens() const { return m_eos; }
    ContainerOptions options() const;
    void setOptions(const ContainerOptions &options); // takes effect at the next call

private:
    std::shared_ptr<const Qwen2Model> m_model;
    std::shared_ptr<Tokenizer> m_tokenizer;
    std::set<TokenId> m_eos;
    mutable std::timed_mutex m_mutex; // serialises every use of the session
    ContainerOptions m_options;
    std::unique_ptr<InferenceSession> m_session;
    std::vector<TokenId> m_cached; // tokens whose keys and values the cache holds, from position 0
    DraftCap m_draftCap;
};

// Next tokens proposed by prompt lookup: what followed an earlier occurrence
// of the history's last n-gram (n from `maxNgram` down to 1): the latest one
// with `maxDraft` tokens after it, else the one with the most.
std::vector<TokenId> lookupDraft(const std::vector<TokenId> &history, int maxDraft, int maxNgram = 3);

} // namespace lm
