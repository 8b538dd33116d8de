// The runtime against an independent numpy forward pass of the same tiny model,
// and the generation behaviours built on it: greedy decoding, drafting,
// prefix reuse, cancellation, serialised use, loading through the factory.

#include "ByteTokenizer.h"
#include "PoisonedWeights.h"

#include <lm/Errors.h>
#include <lm/LanguageModelFactory.h>
#include <lm/ModelContainer.h>
#include <lm/Q4Kernel.h>
#include <lm/Quant.h>
#include <lm/Qwen2Model.h>

#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QTemporaryDir>

#include <cmath>
#include <fstream>
#include <random>
#include <thread>

namespace {

using lm::TokenId;

const std::filesystem::path fixture = LM_FIXTURE_DIR;

nlohmann::json reference()
{
    static const nlohmann::json ref = nlohmann::json::parse(std::ifstream(fixture / "reference.json"));
    return ref;
}

std::shared_ptr<const lm::Qwen2Model> tinyModel()
{
    static const auto model = lm::Qwen2Model::load(fixture);
    return model;
}

std::shared_ptr<lm::ModelContainer> container(lm::ContainerOptions options = {})
{
    options.threads = 2;
    return std::make_shared<lm::ModelContainer>(tinyModel(), std::make_shared<lmtest::ByteTokenizer>(),
                                                std::set<std::string>{}, options);
}

struct Outcome {
    std::vector<TokenId> ids;
    std::string text;
    lm::GenerationInfo info;
};

Outcome generate(lm::ModelContainer &c, const std::vector<TokenId> &prompt, int maxTokens,
             const std::atomic<bool> *cancel = nullptr)
{
    Outcome run;
    lm::GenerateParameters p;
    p.maxTokens = maxTokens;
    run.info = c.generate({prompt}, p, [&](const lm::GenerationEvent &e) {
        if (e.kind == lm::GenerationEvent::Kind::chunk)
            run.text += e.text;
    }, cancel);
    // The byte tokenizer maps text back to ids one to one.
    for (unsigned char ch : run.text)
        run.ids.push_back(ch);
    return run;
}

std::vector<TokenId> referencePrompt()
{
    return reference()["prompt"].get<std::vector<TokenId>>();
}

TEST(Qwen2Forward, LogitsMatchTheNumpyReferenceAtEveryPosition)
{
    const auto ref = reference();
    const auto prompt = referencePrompt();
    const double spread = ref["spread"].get<double>(); // largest |logit| at the last position
    // Exact F32 weights: only the fp16 key-value cache rounds, so the graph
    // itself (norms, biases, RoPE, grouped heads, mask, SwiGLU, tied head) is
    // held to 0.5 % of the logit range. 4-bit weights: ggml also rounds the
    // activations to 8 bits for the 4-bit products, so 6 % at worst and 1 % on
    // average; our kernel's layout must stay within what Q4_1 gives.
    struct Case {
        lm::WeightLayout layout;
        const char *name;
        double maxError, meanError;
    } cases[] = {{lm::WeightLayout::exact, "exact", 0.005, 0.001},
                 {lm::WeightLayout::q4_1, "Q4_1", 0.06, 0.01},
                 {lm::WeightLayout::affine4, "4-bit kernel", 0.06, 0.01}};
    for (const auto &c : cases) {
        lm::LoadOptions options;
        options.layout = c.layout;
        auto model = lm::Qwen2Model::load(fixture, options);
        const int vocab = model->config().vocabSize;
        lm::InferenceSession session(model, 256, 2);
        std::vector<float> logits;
        ASSERT_TRUE(session.evaluate(prompt.data(), static_cast<int>(prompt.size()), 0,
                                     static_cast<int>(prompt.size()), logits));
        double worst = 0, sum = 0;
        for (size_t t = 0; t < prompt.size(); ++t)
            for (int v = 0; v < vocab; ++v) {
                const double d = std::abs(logits[t * vocab + v] - ref["logits"][t][v].get<double>());
                worst = std::max(worst, d);
                sum += d;
            }
        const double mean = sum / (prompt.size() * vocab);
        EXPECT_LT(worst, c.maxError * spread) << c.name << ", range " << spread;
        EXPECT_LT(mean, c.meanError * spread) << c.name << ", range " << spread;
    }
}

TEST(Qwen2Forward, TheKernelLayoutHoldsTheMlxWeights)
{
    // Read back row by row from the kernel's strips (as the input embedding
    // is), every value is the MLX s·q + b up to float rounding.
    lm::LoadOptions exactOptions;
    exactOptions.layout = lm::WeightLayout::exact;
    auto exact = lm::Qwen2Model::load(fixture, exactOptions);
    auto packed = tinyModel();
    ASSERT_EQ(packed->layout(), lm::WeightLayout::affine4);
    const int h = packed->config().hiddenSize, vocab = packed->config().vocabSize;
    std::vector<TokenId> all(vocab);
    for (int t = 0; t < vocab; ++t)
        all[t] = t;
    std::vector<float> want(static_cast<size_t>(vocab) * h), got(want.size());
    exact->embedTokens(all.data(), vocab, want.data());
    packed->embedTokens(all.data(), vocab, got.data());
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 1e-6 * (1 + std::abs(want[i]))) << "token " << i / h << ", value " << i % h;
}

TEST(Qwen2Forward, ATokenComputesTheSameAloneOrInABatch)
{
    // Positions, the causal mask and the cache must join up across steps, and
    // the result must not depend on the batching at all: drafting relies on
    // that for its exactness. Batches of every size the kernels treat apart
    // (fours and the rows left over), at 1 to 3 threads. The exact weights
    // (plain floats all through) leave no 8-bit rounding of the activations
    // to hide a difference in how a batch is summed.
    const auto prompt = referencePrompt();
    const int n = static_cast<int>(prompt.size());
    for (auto layout : {lm::WeightLayout::affine4, lm::WeightLayout::q4_1, lm::WeightLayout::exact}) {
        lm::LoadOptions options;
        options.layout = layout;
        const auto model = lm::Qwen2Model::load(fixture, options);
        const int vocab = model->config().vocabSize;
        for (int threads : {1, 2, 3}) {
            SCOPED_TRACE("layout " + std::to_string(static_cast<int>(layout)) + ", " + std::to_string(threads) +
                         " threads");
            lm::InferenceSession whole(model, 256, threads), steps(model, 256, threads), single(model, 256, threads);
            std::vector<float> a, b, c;
            ASSERT_TRUE(whole.evaluate(prompt.data(), n, 0, n, a));
            int pos = 0;
            std::vector<float> stepped;
            for (int step : {7, 1, 2, 3, 5, n - 18}) {
                ASSERT_TRUE(steps.evaluate(prompt.data() + pos, step, pos, step, b));
                stepped.insert(stepped.end(), b.begin(), b.end());
                pos += step;
            }
            EXPECT_EQ(stepped, a);
            for (int i = 0; i < n; ++i)
                ASSERT_TRUE(single.evaluate(prompt.data() + i, 1, i, 1, c));
            EXPECT_TRUE(std::equal(c.begin(), c.end(), a.end() - vocab)) << "the last token alone differs from the batch";
        }
    }
}

TEST(Qwen2Forward, ALongPromptInOneBatchAndAVerifyingBatchGiveTheBitsOfSingleSteps)
{
    // A prompt of 560 tokens in one batch (where ggml would tile the queries)
    // and then, deep in the cache (past 512 positions, where ggml would split
    // a lone query's keys among the threads), a verifying batch of nine
    // tokens: the bits of 569 single steps. The prompt's batch asks for no
    // logits, as a prompt step that is not the last does: it still caches all.
    std::mt19937 rng(3);
    const auto model = tinyModel();
    const int vocab = model->config().vocabSize;
    std::vector<TokenId> tokens(569);
    for (auto &t : tokens)
        t = static_cast<TokenId>(rng() % 256);
    lm::InferenceSession batched(model, 600, 3), stepped(model, 600, 3);
    std::vector<float> ignored, batch, one, singles;
    ASSERT_TRUE(batched.evaluate(tokens.data(), 560, 0, 0, ignored));
    EXPECT_TRUE(ignored.empty());
    ASSERT_TRUE(batched.evaluate(tokens.data() + 560, 9, 560, 9, batch));
    for (int i = 0; i < 569; ++i) {
        ASSERT_TRUE(stepped.evaluate(tokens.data() + i, 1, i, 1, one));
        if (i >= 560)
            singles.insert(singles.end(), one.begin(), one.begin() + vocab);
    }
    EXPECT_EQ(batch, singles);
}

TEST(Qwen2Forward, WeightsWhoseBiasesFp16CannotHoldStayExact)
{
    // The fixture gives layer 0's v_proj a bias of 1e-9 (bf16 holds it, fp16
    // does not): both 4-bit layouts keep that tensor as F32 (q, k and v of
    // that layer then run apart), and the logits test above holds the result.
    for (auto layout : {lm::WeightLayout::affine4, lm::WeightLayout::q4_1}) {
        lm::LoadOptions options;
        options.layout = layout;
        EXPECT_EQ(lm::Qwen2Model::load(fixture, options)->exactFallbackTensors(),
                  std::vector<std::string>{"model.layers.0.self_attn.v_proj"});
    }
}

TEST(Qwen2Forward, ShardedWeightsLoadLikeOneFile)
{
    // The same weights, written as three shards with an index.
    auto sharded = lm::Qwen2Model::load(LM_SHARDED_FIXTURE_DIR);
    auto single = tinyModel();
    const auto prompt = referencePrompt();
    lm::InferenceSession a(sharded, 128, 2), b(single, 128, 2);
    std::vector<float> la, lb;
    ASSERT_TRUE(a.evaluate(prompt.data(), 8, 0, 1, la));
    ASSERT_TRUE(b.evaluate(prompt.data(), 8, 0, 1, lb));
    EXPECT_EQ(la, lb);
    EXPECT_EQ(sharded->config().numLayers, 2);
}

TEST(Qwen2Repack, Q4_1BlocksDequantiseToTheMlxValuesExactly)
{
    // Two rows of 128 values, groups of 64, with scales and biases fp16 holds.
    std::mt19937 rng(7);
    const int cols = 128, groups = 2;
    std::vector<uint32_t> packed(cols / 8);
    for (auto &w : packed)
        w = rng();
    const float scales[groups] = {0.0123f, 0.5f}, biases[groups] = {-0.25f, 3.0f};
    float s16[groups], b16[groups];
    for (int g = 0; g < groups; ++g) {
        s16[g] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(scales[g]));
        b16[g] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(biases[g]));
    }
    std::vector<float> want(cols), got(cols);
    lm::dequantizeRow(packed.data(), s16, b16, cols, 64, want.data());
    std::vector<lm::BlockQ4_1> blocks(cols / 32);
    lm::repackRowQ4_1(packed.data(), s16, b16, cols, 64, blocks.data());
    ggml_get_type_traits(GGML_TYPE_Q4_1)->to_float(blocks.data(), got.data(), cols);
    for (int i = 0; i < cols; ++i)
        ASSERT_EQ(got[i], want[i]) << "value " << i;
}

TEST(Qwen2Repack, Fp16ExactnessIsDecidedPerValue)
{
    struct Case {
        float value;
        bool exact;
    } cases[] = {{0.0f, true},        {0.0123f * 0 + 0.5f, true}, {65504.0f, true},  {65536.0f, false},
                 {1.0e-9f, false},    {6.103515625e-05f, true},   {5.96e-08f, false}, {std::nanf(""), false},
                 {-0.000244140625f, true}};
    for (const auto &c : cases)
        EXPECT_EQ(lm::exactInFp16(c.value), c.exact) << c.value;
}

TEST(Generation, GreedyIdsAndStreamedTextMatchTheReference)
{
    const auto want = reference()["greedy"].get<std::vector<TokenId>>();
    for (int draft : {0, 10}) {
        lm::ContainerOptions o;
        o.maxDraftTokens = draft;
        auto c = container(o);
        Outcome run = generate(*c, referencePrompt(), static_cast<int>(want.size()));
        // Ids above 255 have no text in the byte tokenizer: compare the bytes.
        std::vector<TokenId> wantBytes;
        for (TokenId id : want)
            if (id < 256)
                wantBytes.push_back(id);
        EXPECT_EQ(run.ids, wantBytes) << "drafting " << draft;
        EXPECT_EQ(run.info.generatedTokens, static_cast<int>(want.size()));
        EXPECT_EQ(run.info.stopReason, lm::StopReason::maxTokens);
    }
}

TEST(Generation, DraftingGivesExactlyThePlainGreedyTokens)
{
    // Prompts that invite drafts (repeats the model can copy) and some that do not.
    const std::vector<std::string> prompts = {
        "abcabcabcabcabcabc", "the cat sat on the mat, the cat sat on the", "x", "0123456789 0123456789 01234",
        "Hello there, tiny model. Hello there, tiny model. Hello there,"};
    int drafted = 0, accepted = 0;
    for (const auto &text : prompts) {
        std::vector<TokenId> prompt;
        for (unsigned char ch : text)
            prompt.push_back(ch);
        lm::ContainerOptions plain;
        plain.maxDraftTokens = 0;
        plain.reusePrefix = false;
        Outcome a = generate(*container(plain), prompt, 60);
        Outcome b = generate(*container(), prompt, 60);
        EXPECT_EQ(a.text, b.text) << "prompt \"" << text << "\"";
        EXPECT_EQ(a.info.generatedTokens, b.info.generatedTokens);
        EXPECT_EQ(a.info.stopReason, b.info.stopReason);
        drafted += b.info.draftedTokens;
        accepted += b.info.acceptedDraftTokens;
    }
    EXPECT_GT(drafted, 0);
    EXPECT_GT(accepted, 0) << "no draft was ever accepted: the verification path went untested";
}

TEST(Generation, ReusesTheCachedPromptPrefixAndStaysExact)
{
    const auto prompt = referencePrompt();
    auto c = container();
    Outcome first = generate(*c, prompt, 8);
    EXPECT_EQ(first.info.reusedPromptTokens, 0);

    // Same prompt again: all but the last token come from the cache.
    Outcome again = generate(*c, prompt, 8);
    EXPECT_EQ(again.info.reusedPromptTokens, static_cast<int>(prompt.size()) - 1);
    EXPECT_EQ(again.text, first.text);

    // A prompt that shares the first 10 tokens, then differs.
    std::vector<TokenId> other(prompt.begin(), prompt.begin() + 10);
    for (unsigned char ch : std::string("something else entirely"))
        other.push_back(ch);
    Outcome reused = generate(*c, other, 12);
    EXPECT_EQ(reused.info.reusedPromptTokens, 10);
    Outcome fresh = generate(*container(), other, 12);
    EXPECT_EQ(reused.text, fresh.text);
}

TEST(Generation, CancellationStopsWithinOneStepAndLeavesTheCacheUsable)
{
    auto c = container();
    std::atomic<bool> cancel{false};
    int chunksAfterCancel = 0;
    bool infoSeen = false;
    lm::GenerateParameters p;
    p.maxTokens = 100;
    auto info = c->generate({referencePrompt()}, p, [&](const lm::GenerationEvent &e) {
        if (e.kind == lm::GenerationEvent::Kind::info)
            infoSeen = true;
        else if (cancel)
            ++chunksAfterCancel;
        else
            cancel = true; // the consumer goes away after its first chunk
    }, &cancel);
    EXPECT_EQ(info.stopReason, lm::StopReason::cancelled);
    EXPECT_EQ(chunksAfterCancel, 0);
    EXPECT_FALSE(infoSeen);
    EXPECT_LE(info.generatedTokens, 1 + c->options().maxDraftTokens);

    // The next call reuses what the cancelled one cached and still answers like a fresh container.
    Outcome next = generate(*c, referencePrompt(), 10);
    Outcome fresh = generate(*container(), referencePrompt(), 10);
    EXPECT_EQ(next.text, fresh.text);

    // Cancelled before it starts: no event at all.
    std::atomic<bool> already{true};
    int events = 0;
    c->generate({referencePrompt()}, p, [&](const lm::GenerationEvent &) { ++events; }, &already);
    EXPECT_EQ(events, 0);
}

TEST(Generation, ACallCutOffDuringItsPromptLeavesTheFinishedStepsForTheNext)
{
    // A prompt of several steps; the call is cancelled after its second step.
    std::vector<TokenId> prompt = referencePrompt();
    for (unsigned char ch : std::string(" and a longer tail that takes a few more prompt steps to run through."))
        prompt.push_back(ch);
    lm::ContainerOptions options;
    options.prefillChunk = 16;
    std::atomic<bool> cancel{false};
    std::vector<int> steps;
    options.onPrefillStep = [&](int cached) {
        steps.push_back(cached);
        if (steps.size() == 2)
            cancel = true;
    };
    auto c = container(options);
    int events = 0;
    lm::GenerateParameters p;
    p.maxTokens = 12;
    auto cut = c->generate({prompt}, p, [&](const lm::GenerationEvent &) { ++events; }, &cancel);
    EXPECT_EQ(cut.stopReason, lm::StopReason::cancelled);
    EXPECT_EQ(events, 0);
    EXPECT_EQ(steps, (std::vector<int>{16, 32})) << "steps of 16 tokens, and none after the cancellation";

    // The next call starts where the cut one stopped, and answers as a fresh container does.
    steps.clear();
    Outcome next = generate(*c, prompt, 12);
    EXPECT_EQ(next.info.reusedPromptTokens, 32);
    EXPECT_EQ(steps.front(), 64) << "a step as long as the cache holds";
    lm::ContainerOptions plain;
    plain.reusePrefix = false;
    EXPECT_EQ(next.text, generate(*container(plain), prompt, 12).text);

    // Later steps grow to the size of what the cache holds, up to the call's
    // prefill step size: a long prompt runs in few steps.
    struct Case {
        int chunk, stepSize, promptLength;
        std::vector<int> steps;
    } cases[] = {
        {64, 512, 300, {64, 128, 256, 300}},
        {64, 100, 500, {64, 128, 228, 328, 428, 500}},
        {512, 512, 300, {300}},
        {1, 512, 5, {1, 2, 4, 5}},
    };
    for (const auto &k : cases) {
        lm::ContainerOptions grow;
        grow.contextSize = 512;
        grow.prefillChunk = k.chunk;
        std::vector<int> seen;
        grow.onPrefillStep = [&](int cached) { seen.push_back(cached); };
        lm::GenerateParameters params;
        params.maxTokens = 1;
        params.prefillStepSize = k.stepSize;
        container(grow)->generate({std::vector<TokenId>(k.promptLength, 'a')}, params, {});
        EXPECT_EQ(seen, k.steps) << "chunk " << k.chunk << ", step size " << k.stepSize;
    }
}

TEST(Generation, LogitsThatAreNotFiniteEndTheCallWithAnError)
{
    // A norm weight of 1.7e38 passes the load (it is a number) but overflows the output.
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    for (const char *name : {"config.json", "model.safetensors"})
        std::filesystem::copy_file(fixture / name, folder / name);
    lmtest::setBf16(folder / "model.safetensors", "model.norm.weight", 0, lmtest::bf16Huge);
    auto model = lm::Qwen2Model::load(folder);
    lm::ContainerOptions options;
    options.threads = 2;
    lm::ModelContainer c(model, std::make_shared<lmtest::ByteTokenizer>(), {}, options);
    int chunks = 0;
    try {
        c.generate({referencePrompt()}, {}, [&](const lm::GenerationEvent &) { ++chunks; });
        ADD_FAILURE() << "no error";
    } catch (const lm::GenerationError &e) {
        EXPECT_NE(std::string(e.what()).find("not finite"), std::string::npos) << e.what();
    }
    EXPECT_EQ(chunks, 0);
    // It stays an error, not a different kind of garbage, on the next call.
    EXPECT_THROW(c.generate({referencePrompt()}, {}, {}), lm::GenerationError);
}

TEST(Generation, OverlappingCallsQueueAndNeverMixTheirCaches)
{
    const auto prompt = referencePrompt();
    std::vector<TokenId> other;
    for (unsigned char ch : std::string("a different prompt, long enough to matter"))
        other.push_back(ch);
    const std::string wantA = generate(*container(), prompt, 30).text;
    const std::string wantB = generate(*container(), other, 30).text;

    auto shared = container();
    for (int round = 0; round < 3; ++round) {
        std::string gotA, gotB;
        std::thread ta([&] { gotA = generate(*shared, prompt, 30).text; });
        std::thread tb([&] { gotB = generate(*shared, other, 30).text; });
        ta.join();
        tb.join();
        EXPECT_EQ(gotA, wantA);
        EXPECT_EQ(gotB, wantB);
    }
}

TEST(Generation, StopsAtEndOfSequenceAndRefusesWhatItCannotDo)
{
    auto c = container();
    // A tokenizer whose end-of-sequence token is the model's first greedy answer token.
    struct StopAtFirst : lmtest::ByteTokenizer {
        TokenId first = reference()["greedy"][0].get<TokenId>();
        std::optional<std::string> eosToken() const override { return "<stop>"; }
        std::optional<TokenId> tokenToId(const std::string &t) const override
        {
            return t == "<stop>" ? std::optional<TokenId>(first) : ByteTokenizer::tokenToId(t);
        }
    };
    lm::ModelContainer stopping(tinyModel(), std::make_shared<StopAtFirst>());
    int chunks = 0;
    auto info = stopping.generate({referencePrompt()}, {}, [&](const lm::GenerationEvent &e) {
        chunks += e.kind == lm::GenerationEvent::Kind::chunk;
    });
    EXPECT_EQ(info.stopReason, lm::StopReason::endOfSequence);
    EXPECT_EQ(info.generatedTokens, 0);
    EXPECT_EQ(chunks, 0);

    lm::GenerateParameters sampling;
    sampling.temperature = 0.7f;
    EXPECT_THROW(c->generate({referencePrompt()}, sampling, {}), lm::GenerationError);
    EXPECT_THROW(c->generate({{}}, {}, {}), lm::GenerationError);
    EXPECT_THROW(c->generate({{5000}}, {}, {}), lm::GenerationError); // outside the vocabulary

    // A context of 64 positions: a longer prompt is refused, and an answer that
    // would run past the end stops with an error rather than wrapping, with
    // drafting or without.
    for (int draft : {0, 10}) {
        lm::ContainerOptions small;
        small.contextSize = 64;
        small.maxDraftTokens = draft;
        EXPECT_THROW(container(small)->generate({std::vector<TokenId>(64, 'a')}, {}, {}), lm::GenerationError);
        lm::GenerateParameters many;
        many.maxTokens = 400;
        EXPECT_THROW(container(small)->generate({std::vector<TokenId>(40, 'a')}, many, {}), lm::GenerationError);
    }
}

TEST(Generation, PrepareFallsBackToPlainTextWithoutAChatTemplate)
{
    lm::UserInput input;
    input.messages = {{{"role", "user"}, {"content", "Hi"}}};
    auto templated = container()->prepare(input);
    EXPECT_EQ(templated.tokens.front(), lmtest::ByteTokenizer::imStart);

    lm::ModelContainer plain(tinyModel(), std::make_shared<lmtest::ByteTokenizer>(false));
    input.messages.push_back({{"role", "user"}, {"content", "there"}});
    EXPECT_EQ(plain.prepare(input).tokens, (std::vector<TokenId>{'H', 'i', '\n', '\n', 't', 'h', 'e', 'r', 'e'}));
}

TEST(LookupDraft, ProposesWhatFollowedTheLatestEarlierNgram)
{
    struct Case {
        std::vector<TokenId> history;
        int maxDraft;
        std::vector<TokenId> want;
    } cases[] = {
        {{1, 2, 3, 4, 5, 1, 2, 3}, 4, {4, 5, 1, 2}},  // 3-gram match
        {{1, 2, 3, 9, 9, 7, 2, 3}, 2, {9, 9}},        // falls back to the 2-gram
        {{5, 6, 7, 8, 7}, 5, {8, 7}},                 // 1-gram, cut at the end of history
        {{1, 2, 3, 4}, 3, {}},                        // nothing repeats
        {{4, 1, 2, 9, 1, 2, 8, 1, 2}, 1, {8}},        // the latest occurrence wins
        {{1, 2, 9, 3, 5, 1, 2, 8, 1, 2}, 4, {9, 3, 5, 1}}, // unless only an earlier one leaves a full draft
        {{7, 7, 7, 7, 7}, 3, {7, 7}},                 // a run of one token drafts more of it
        {{1, 1}, 0, {}},                              // drafting off
        {{}, 3, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lm::lookupDraft(c.history, c.maxDraft), c.want);
}

TEST(DraftCap, GrowsOnlyWhileWholeDraftsAreAcceptedAndRestsWhenNothingIsAccepted)
{
    // Steps as (drafted, accepted) and the limit after each; the maximum is 10
    // and the cap moves in quanta of 4 rows (3 drafted tokens beside the
    // generated one), up to the maximum itself (11 rows, one kernel pass).
    struct Step {
        int drafted, accepted, limitAfter;
    } steps[] = {
        {3, 3, 7},   // all accepted: one more quantum
        {7, 7, 10},  // again: the maximum
        {10, 10, 10},
        {10, 4, 7},  // 1 + 4 + 1 rows fit two quanta
        {7, 1, 3},   // back to the first quantum
        {2, 2, 3},   // a short draft, fully accepted, does not prove a longer one pays
        {3, 0, 0},   // nothing accepted: drafting rests
        {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
        {0, 0, 3},   // the 8th resting step: a probe of the first quantum
        {3, 0, 0},   // still nothing: rest again
        {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 3},
        {3, 3, 7},   // the probe was accepted whole: drafting resumes and grows
    };
    lm::DraftCap cap(10);
    EXPECT_EQ(cap.limit(), 3);
    int index = 0;
    for (const auto &s : steps) {
        cap.record(s.drafted, s.accepted);
        EXPECT_EQ(cap.limit(), s.limitAfter) << "step " << index << ": " << s.drafted << " drafted, " << s.accepted
                                             << " accepted";
        ++index;
    }
    EXPECT_EQ(lm::DraftCap(0).limit(), 0);
    EXPECT_EQ(lm::DraftCap(2).limit(), 2);
    // However high the maximum, a verifying batch stays within one pass of the kernel.
    lm::DraftCap high(40);
    for (int i = 0; i < 10; ++i)
        high.record(high.limit(), high.limit());
    EXPECT_EQ(high.limit(), lm::q4::maxPassTokens - 1);
}

// A downloader that serves a local folder and records what it was asked.
struct FolderDownloader : lm::Downloader {
    std::filesystem::path folder;
    std::string id;
    std::optional<std::string> revision;
    std::vector<std::string> patterns;
    bool flag = true;
    std::filesystem::path download(const std::string &i, const std::optional<std::string> &r,
                                   const std::vector<std::string> &p, bool useLatest,
                                   const lm::ProgressCallback &progress) override
    {
        id = i;
        revision = r;
        patterns = p;
        flag = useLatest;
        progress({0.5});
        progress({1.0});
        return folder;
    }
};

struct ByteTokenizerLoader : lm::TokenizerLoader {
    std::filesystem::path seen;
    std::shared_ptr<lm::Tokenizer> load(const std::filesystem::path &folder) override
    {
        seen = folder;
        if (!std::filesystem::exists(folder / "config.json"))
            throw std::runtime_error("no tokenizer here");
        return std::make_shared<lmtest::ByteTokenizer>();
    }
};

TEST(Factory, LoadsThroughTheCallersDownloaderAndTokenizerLoader)
{
    FolderDownloader downloader;
    downloader.folder = fixture;
    ByteTokenizerLoader loader;
    lm::ModelConfiguration config;
    config.id = "mlx-community/Qwen2.5-0.5B-Instruct-4bit";
    std::vector<double> progress;
    auto c = lm::LanguageModelFactory::shared().load(downloader, loader, config, false,
                                                     [&](const lm::Progress &p) { progress.push_back(p.fractionCompleted); });
    ASSERT_TRUE(c);
    EXPECT_EQ(downloader.id, "mlx-community/Qwen2.5-0.5B-Instruct-4bit");
    EXPECT_EQ(downloader.revision, std::optional<std::string>("main"));
    EXPECT_EQ(downloader.patterns, (std::vector<std::string>{"*.safetensors", "*.json", "*.jinja"}));
    EXPECT_FALSE(downloader.flag);
    EXPECT_EQ(loader.seen, fixture);
    EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0}));
    EXPECT_TRUE(c->eosTokens().count(lmtest::ByteTokenizer::imEnd));
    EXPECT_TRUE(c->eosTokens().count(lmtest::ByteTokenizer::endOfText));

    QTemporaryDir empty;
    downloader.folder = empty.path().toStdString();
    EXPECT_THROW(lm::LanguageModelFactory::shared().load(downloader, loader, config, false, {}), std::runtime_error);
}

// generation_config.json, when the folder has one, says which ids end a
// generation; the fixed ChatML pair is only the fallback.
TEST(Factory, StopTokensComeFromGenerationConfigWhenPresent)
{
    struct Case {
        const char *name;
        std::string generationConfig; // empty: no file
        std::set<lm::TokenId> mustStop, mustNotStop;
        bool loads = true;
    };
    const std::vector<Case> cases = {
        {"NoFile", "", {lmtest::ByteTokenizer::imEnd, lmtest::ByteTokenizer::endOfText}, {}},
        {"List", R"({"eos_token_id": [65, 66]})", {65, 66}, {lmtest::ByteTokenizer::endOfText}},
        {"OneId", R"({"eos_token_id": 67})", {67}, {lmtest::ByteTokenizer::endOfText}},
        {"NoEosKey", R"({"do_sample": false})", {lmtest::ByteTokenizer::imEnd, lmtest::ByteTokenizer::endOfText}, {}},
        {"NotAnId", R"({"eos_token_id": ["x"]})", {}, {}, false},
        {"NotJson", "{", {}, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const std::filesystem::path folder = dir.path().toStdString();
        std::filesystem::copy(fixture, folder, std::filesystem::copy_options::recursive);
        if (!c.generationConfig.empty())
            std::ofstream(folder / "generation_config.json") << c.generationConfig;
        FolderDownloader downloader;
        downloader.folder = folder;
        ByteTokenizerLoader loader;
        lm::ModelConfiguration config;
        config.id = "mlx-community/Qwen2.5-0.5B-Instruct-4bit";
        if (!c.loads) {
            EXPECT_THROW(lm::LanguageModelFactory::shared().load(downloader, loader, config, false, {}),
                         lm::ModelLoadError);
            continue;
        }
        auto container = lm::LanguageModelFactory::shared().load(downloader, loader, config, false, {});
        for (lm::TokenId id : c.mustStop)
            EXPECT_TRUE(container->eosTokens().count(id)) << id;
        for (lm::TokenId id : c.mustNotStop)
            EXPECT_FALSE(container->eosTokens().count(id)) << id;
    }
}

} // namespace
