#pragma once

// What a generation takes and what it reports.

#include "lm/RuntimeInterfaces.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lm {

// The chat that a prompt is built from.
struct UserInput {
    std::vector<Message> messages; // {"role": …, "content": …}
    std::optional<std::vector<Message>> tools;
    std::optional<Message> additionalContext;
};

// The model's input: token ids.
struct LMInput {
    std::vector<TokenId> tokens;
};

// Decoding settings. This runtime decodes greedily; settings that would ask
// for sampling, penalties or a quantised or bounded cache are refused with a
// GenerationError rather than silently ignored.
struct GenerateParameters {
    int maxTokens = 200;
    float temperature = 0.0f;
    float topP = 1.0f;
    int topK = 0;
    float minP = 0.0f;
    std::optional<float> repetitionPenalty;
    int repetitionContextSize = 20;
    std::optional<float> presencePenalty;
    int presenceContextSize = 20;
    std::optional<float> frequencyPenalty;
    int frequencyContextSize = 20;
    std::optional<int> maxKVSize;
    std::optional<int> kvBits;
    int kvGroupSize = 64;
    int quantizedKVStart = 0;
    int prefillStepSize = 512;
};

enum class StopReason { endOfSequence, maxTokens, cancelled };

struct GenerationInfo {
    int promptTokens = 0;
    int reusedPromptTokens = 0; // prompt tokens whose keys and values came from the previous call
    int generatedTokens = 0;
    double promptSeconds = 0;   // prefill, up to the first generated token
    double generateSeconds = 0; // after the first token
    int decodeSteps = 0;        // forward passes after the prefill
    int draftedTokens = 0;      // tokens proposed by prompt lookup
    int acceptedDraftTokens = 0;
    StopReason stopReason = StopReason::endOfSequence;
};

struct GenerationEvent {
    enum class Kind { chunk, info, toolCall };
    Kind kind = Kind::chunk;
    std::string text; // chunk: the next piece of generated text (UTF-8)
    GenerationInfo info;
};

// Called on the generating thread, in order. After cancellation no event follows.
using EventCallback = std::function<void(const GenerationEvent &)>;

// What a caller needs of a loaded model: turn a chat into input, and generate
// from it. ModelContainer is the runtime's implementation.
class LanguageModel {
public:
    virtual ~LanguageModel() = default;
    virtual LMInput prepare(const UserInput &input) = 0;
    virtual GenerationInfo generate(const LMInput &input, const GenerateParameters &parameters,
                                    const EventCallback &onEvent, const std::atomic<bool> *cancel = nullptr) = 0;
};

} // namespace lm
