#include "lm/ModelContainer.h"

#include "lm/Errors.h"
#include "lm/Q4Kernel.h"

#include <threads/ThreadPolicy.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

namespace lm {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The most likely token. Logits that are not all finite numbers come from
// damaged weights; no token is picked from them.
TokenId argmax(const float *row, int n)
{
    int best = 0;
    bool finite = true;
    for (int i = 0; i < n; ++i) {
        finite = finite && std::isfinite(row[i]);
        if (row[i] > row[best])
            best = i;
    }
    if (!finite)
        throw GenerationError("the model computed logits that are not finite numbers (damaged weights?)");
    return static_cast<TokenId>(best);
}

bool cancelled(const std::atomic<bool> *cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

void checkSupported(const GenerateParameters &p)
{
    std::string what;
    if (p.temperature != 0.0f)
        what = "sampling with a temperature";
    else if (p.repetitionPenalty || p.presencePenalty || p.frequencyPenalty)
        what = "repetition, presence or frequency penalties";
    else if (p.kvBits)
        what = "a quantised key-value cache";
    else if (p.maxKVSize)
        what = "a bounded key-value cache";
    else if (p.maxTokens < 0 || p.prefillStepSize <= 0)
        what = "a negative token limit or an empty prefill step";
    if (!what.empty())
        throw GenerationError("this runtime decodes greedily and does not support " + what);
}

// Streams the text of the generated ids as it grows. The tokenizer leaves out
// the bytes of a character that is not complete yet, so a chunk never ends in
// half a character.
class TextStreamer {
public:
    explicit TextStreamer(const Tokenizer &tokenizer) : m_tokenizer(tokenizer) {}
    std::string next(const std::vector<TokenId> &generated)
    {
        std::string text = m_tokenizer.decode(generated, true);
        if (text.size() <= m_emitted.size() || text.compare(0, m_emitted.size(), m_emitted) != 0)
            return {};
        std::string chunk = text.substr(m_emitted.size());
        m_emitted = std::move(text);
        return chunk;
    }

private:
    const Tokenizer &m_tokenizer;
    std::string m_emitted;
};

} // namespace

DraftCap::DraftCap(int maxDraft) : m_max(std::clamp(maxDraft, 0, q4::maxPassTokens - 1)) {}

int DraftCap::limit() const
{
    if (m_quanta == 0) // drafting rests; now and then a free draft checks whether it pays again
        return m_restingSteps >= probeEvery ? std::min(m_max, quantum - 1) : 0;
    return std::min(m_max, m_quanta * quantum - 1);
}

void DraftCap::record(int drafted, int accepted)
{
    if (drafted <= 0) {
        if (m_quanta == 0)
            ++m_restingSteps;
        return;
    }
    m_restingSteps = 0;
    const int q = quantum;
    const int most = mostQuanta();
    if (accepted >= drafted && drafted >= limitFor(std::max(m_quanta, 1)))
        m_quanta = std::min(std::max(m_quanta, 1) + 1, most);
    else if (accepted == 0)
        m_quanta = 0;
    else // room for the generated token, what was accepted, and one more guess
        m_quanta = std::clamp((accepted + 2 + q - 1) / q, 1, most);
}

int DraftCap::mostQuanta() const
{
    return std::max(1, (m_max + 1 + quantum - 1) / quantum);
}

int DraftCap::limitFor(int quanta) const
{
    return std::min(m_max, quanta * quantum - 1);
}

std::vector<TokenId> lookupDraft(const std::vector<TokenId> &history, int maxDraft, int maxNgram)
{
    const int64_t size = static_cast<int64_t>(history.size());
    if (maxDraft <= 0)
        return {};
    for (int n = static_cast<int>(std::min<int64_t>(maxNgram, size - 1)); n >= 1; --n) {
        const TokenId *suffix = history.data() + size - n;
        // The latest occurrence that leaves a full draft after it; failing
        // that, the one with the longest continuation (a run of one repeated
        // token otherwise only ever matches itself one place back).
        int64_t best = -1, bestLength = 0;
        for (int64_t i = size - n - 1; i >= 0 && bestLength < maxDraft; --i) {
            if (!std::equal(suffix, suffix + n, history.data() + i))
                continue;
            const int64_t length = std::min<int64_t>(maxDraft, size - (i + n));
            if (length > bestLength) {
                best = i + n;
                bestLength = length;
            }
        }
        if (best >= 0)
            return {history.begin() + best, history.begin() + best + bestLength};
    }
    return {};
}

ModelContainer::ModelContainer(std::shared_ptr<const Qwen2Model> model, std::shared_ptr<Tokenizer> tokenizer,
                               std::set<std::string> extraEosTokens, ContainerOptions options)
    : m_model(std::move(model)), m_tokenizer(std::move(tokenizer)), m_options(options),
      m_draftCap(options.maxDraftTokens)
{
    // The model folder's generation_config.json says where generation ends;
    // without one, ChatML's two end tokens do.
    std::set<std::string> names = std::move(extraEosTokens);
    if (auto eos = m_tokenizer->eosToken())
        names.insert(*eos);
    if (const auto &generationEos = m_model->config().generationEosTokenIds) {
        m_eos.insert(generationEos->begin(), generationEos->end());
    } else {
        names.insert("<|im_end|>");
        names.insert("<|endoftext|>");
    }
    for (const auto &name : names)
        if (auto id = m_tokenizer->tokenToId(name))
            m_eos.insert(*id);
    for (TokenId id : m_model->config().eosTokenIds)
        m_eos.insert(id);
}

ModelContainer::~ModelContainer() = default;

ContainerOptions ModelContainer::options() const
{
    std::lock_guard lock(m_mutex);
    return m_options;
}

void ModelContainer::setOptions(const ContainerOptions &options)
{
    std::lock_guard lock(m_mutex);
    if (options.contextSize != m_options.contextSize || options.threads != m_options.threads)
        m_session.reset();
    if (options.maxDraftTokens != m_options.maxDraftTokens)
        m_draftCap = DraftCap(options.maxDraftTokens);
    m_options = options;
    if (!m_options.reusePrefix)
        m_cached.clear();
}

LMInput ModelContainer::prepare(const UserInput &input)
{
    try {
        return {m_tokenizer->applyChatTemplate(input.messages, input.tools, input.additionalContext)};
    } catch (const MissingChatTemplateError &) {
        std::string text;
        for (const auto &message : input.messages) {
            auto content = message.find("content");
            if (content == message.end() || !content->is_string())
                continue;
            if (!text.empty())
                text += "\n\n";
            text += content->get<std::string>();
        }
        std::fputs("No chat template in this model's tokenizer; prompting with the plain text.\n", stdout);
        std::fflush(stdout);
        return {m_tokenizer->encode(text, true)};
    }
}

GenerationInfo ModelContainer::generate(const LMInput &input, const GenerateParameters &parameters,
                                        const EventCallback &onEvent, const std::atomic<bool> *cancel)
{
    checkSupported(parameters);
    GenerationInfo info;
    info.stopReason = StopReason::cancelled;
    // Wait for the previous call, but give up as soon as this one is cancelled.
    std::unique_lock lock(m_mutex, std::defer_lock);
    while (!lock.try_lock_for(std::chrono::milliseconds(5)))
        if (cancelled(cancel))
            return info;
    if (cancelled(cancel))
        return info;

    const std::vector<TokenId> &prompt = input.tokens;
    if (prompt.empty())
        throw GenerationError("the prompt has no tokens");
    const int vocab = m_model->config().vocabSize;
    if (!m_session) {
        int threads = m_options.threads;
        if (threads <= 0)
            threads = threads::engineThreadCount();
        const int contextSize = std::min(m_options.contextSize, m_model->config().maxPositionEmbeddings);
        m_session = std::make_unique<InferenceSession>(m_model, contextSize, threads);
        m_cached.clear();
    }
    // Fewer threads while other programs keep cores busy (the session holds the most).
    const threads::EngineCall call(threads::Workload::tokenSteps, m_options.threads);
    m_session->setThreads(call.threads());
    if (static_cast<int64_t>(prompt.size()) >= m_session->contextSize())
        throw GenerationError("the prompt has " + std::to_string(prompt.size()) + " tokens but the context holds " +
                              std::to_string(m_session->contextSize()));

    const auto start = Clock::now();
    info.promptTokens = static_cast<int>(prompt.size());
    // Whatever goes wrong below, the cache is not trusted afterwards.
    struct ForgetOnThrow {
        std::vector<TokenId> &cached;
        int exceptions = std::uncaught_exceptions();
        ~ForgetOnThrow()
        {
            if (std::uncaught_exceptions() > exceptions)
                cached.clear();
        }
    } forget{m_cached};

    // Keep the cached prefix that this prompt shares; at least one token is run
    // so that there are logits to start from.
    size_t common = 0;
    if (m_options.reusePrefix)
        while (common < m_cached.size() && common < prompt.size() && m_cached[common] == prompt[common])
            ++common;
    common = std::min(common, prompt.size() - 1);
    m_cached.resize(common);
    info.reusedPromptTokens = static_cast<int>(common);

    std::vector<float> logits;
    int position = static_cast<int>(common);
    while (position < static_cast<int>(prompt.size())) {
        const int count = std::min({parameters.prefillStepSize, std::max({1, m_options.prefillChunk, position}),
                                    static_cast<int>(prompt.size()) - position});
        // Only the prompt's last step needs logits.
        const int outputs = position + count == static_cast<int>(prompt.size()) ? 1 : 0;
        if (!m_session->evaluate(prompt.data() + position, count, position, outputs, logits, cancel))
            return info;
        m_cached.insert(m_cached.end(), prompt.begin() + position, prompt.begin() + position + count);
        position += count;
        if (m_options.onPrefillStep)
            m_options.onPrefillStep(position);
        if (position < static_cast<int>(prompt.size()) && cancelled(cancel))
            return info;
    }
    TokenId next = argmax(logits.data(), vocab);
    info.promptSeconds = secondsSince(start);
    const auto decodeStart = Clock::now();

    std::vector<TokenId> history = prompt;
    std::vector<TokenId> generated;
    TextStreamer streamer(*m_tokenizer);
    const int maxDraft = std::max(0, m_options.maxDraftTokens);

    // Takes `token` as the next answer token; false when generation stops here.
    auto emit = [&](TokenId token) {
        if (cancelled(cancel)) {
            info.stopReason = StopReason::cancelled;
            return false;
        }
        if (m_eos.count(token)) {
            info.stopReason = StopReason::endOfSequence;
            return false;
        }
        generated.push_back(token);
        history.push_back(token);
        if (std::string chunk = streamer.next(generated); !chunk.empty() && onEvent) {
            GenerationEvent event;
            event.text = std::move(chunk);
            onEvent(event);
        }
        if (static_cast<int>(generated.size()) >= parameters.maxTokens) {
            info.stopReason = StopReason::maxTokens;
            return false;
        }
        return true;
    };

    bool going = parameters.maxTokens > 0 ? emit(next) : (info.stopReason = StopReason::maxTokens, false);
    std::vector<TokenId> batch;
    while (going) {
        if (cancelled(cancel)) {
            info.stopReason = StopReason::cancelled;
            break;
        }
        // Programs that filled the cores since the call began end its long spin.
        threads::recheckEngineCall();
        // `next` is generated but not yet in the cache. Run it together with a
        // draft of what may follow, and keep each drafted token that greedy
        // decoding picks anyway: the output is that of one token per step
        // (a token's logits do not depend on its batch, see InferenceSession).
        const int room = std::min(parameters.maxTokens - static_cast<int>(generated.size()),
                                  m_session->contextSize() - position - 1);
        if (room < 0)
            throw GenerationError("the answer does not fit the context of " +
                                  std::to_string(m_session->contextSize()) + " positions");
        const int draftLimit = std::min({maxDraft, m_draftCap.limit(), room});
        const std::vector<TokenId> draft = lookupDraft(history, draftLimit);
        batch.assign(1, next);
        batch.insert(batch.end(), draft.begin(), draft.end());
        if (!m_session->evaluate(batch.data(), static_cast<int>(batch.size()), position,
                                 static_cast<int>(batch.size()), logits, cancel)) {
            info.stopReason = StopReason::cancelled;
            break;
        }
        ++info.decodeSteps;
        info.draftedTokens += static_cast<int>(draft.size());
        m_cached.push_back(next);
        ++position;
        size_t i = 0;
        next = argmax(logits.data(), vocab);
        while (i < draft.size() && draft[i] == next) {
            ++info.acceptedDraftTokens;
            going = emit(next);
            m_cached.push_back(next);
            ++position;
            ++i;
            if (!going)
                break;
            next = argmax(logits.data() + i * static_cast<size_t>(vocab), vocab);
        }
        m_draftCap.record(static_cast<int>(draft.size()), static_cast<int>(i));
        if (going)
            going = emit(next);
    }

    info.generatedTokens = static_cast<int>(generated.size());
    info.generateSeconds = secondsSince(decodeStart);
    if (info.stopReason != StopReason::cancelled && onEvent && !cancelled(cancel)) {
        GenerationEvent event;
        event.kind = GenerationEvent::Kind::info;
        event.info = info;
        onEvent(event);
    }
    return info;
}

} // namespace lm
