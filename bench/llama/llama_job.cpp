// The clean-up benchmark's yardstick: llama.cpp running the same jobs on the
// same weights (written to GGUF by cleanup_latency). Built by
// scripts/run-benchmarks.sh against llama.cpp from node-llama-cpp's bundle;
// never part of the application.
//
//   llama_job MODEL.gguf THREADS CONTEXT
//
// Reads one command a line on stdin and answers one line on stdout:
//   prefill N t1..tN        empty cache, the N tokens in one batch    -> "seconds S"
//   step P                  one token at position P (cache filled up to P
//                           by an earlier prefill)                     -> "seconds S"
//   batch P K               K tokens at positions P.. in one batch,
//                           with the logits of every one               -> "seconds S"
//   job C G N t1..tN        the first C tokens untimed (the cached
//                           prefix), then timed: the rest in one batch
//                           and G greedy tokens                        -> "seconds S ids a b c ..."

#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Runner {
    llama_context *ctx = nullptr;
    int vocab = 0;

    void clearFrom(int position) { llama_memory_seq_rm(llama_get_memory(ctx), 0, position, -1); }

    // Decodes `tokens` at positions from `position`; logits for the last one
    // only, or for every one (what verifying drafted tokens needs).
    void decode(const std::vector<llama_token> &tokens, int position, bool everyLogit = false)
    {
        llama_batch batch = llama_batch_init(static_cast<int>(tokens.size()), 0, 1);
        for (size_t i = 0; i < tokens.size(); ++i) {
            batch.token[i] = tokens[i];
            batch.pos[i] = position + static_cast<int>(i);
            batch.n_seq_id[i] = 1;
            batch.seq_id[i][0] = 0;
            batch.logits[i] = everyLogit || i + 1 == tokens.size();
        }
        batch.n_tokens = static_cast<int>(tokens.size());
        if (llama_decode(ctx, batch) != 0) {
            std::fprintf(stderr, "llama_decode failed\n");
            std::exit(1);
        }
        llama_batch_free(batch);
    }

    llama_token argmaxLast()
    {
        const float *logits = llama_get_logits_ith(ctx, -1);
        return static_cast<llama_token>(std::max_element(logits, logits + vocab) - logits);
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: llama_job MODEL.gguf THREADS CONTEXT\n");
        return 2;
    }
    const int threads = std::atoi(argv[2]);
    llama_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
    llama_backend_init();
    llama_model_params mp = llama_model_default_params();
    llama_model *model = llama_model_load_from_file(argv[1], mp);
    if (!model) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = static_cast<uint32_t>(std::atoi(argv[3]));
    cp.n_batch = 512;
    cp.n_ubatch = 512;
    cp.n_threads = threads;
    cp.n_threads_batch = threads;
    cp.no_perf = true;
    Runner r;
    r.ctx = llama_init_from_model(model, cp);
    if (!r.ctx) {
        std::fprintf(stderr, "cannot create the context\n");
        return 1;
    }
    r.vocab = llama_vocab_n_tokens(llama_model_get_vocab(model));
    std::printf("ready\n");
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        auto readTokens = [&](int n) {
            std::vector<llama_token> tokens(n);
            for (auto &t : tokens)
                in >> t;
            return tokens;
        };
        if (command == "prefill") {
            int n = 0;
            in >> n;
            const auto tokens = readTokens(n);
            r.clearFrom(0);
            const auto start = Clock::now();
            r.decode(tokens, 0);
            std::printf("seconds %.6f\n", since(start));
        } else if (command == "step" || command == "batch") {
            int position = 0, k = 1;
            in >> position;
            if (command == "batch")
                in >> k;
            r.clearFrom(position);
            const auto start = Clock::now();
            r.decode(std::vector<llama_token>(k, 1000), position, command == "batch");
            std::printf("seconds %.6f\n", since(start));
        } else if (command == "job") {
            int cached = 0, generate = 0, n = 0;
            in >> cached >> generate >> n;
            const auto tokens = readTokens(n);
            r.clearFrom(0);
            r.decode({tokens.begin(), tokens.begin() + cached}, 0);
            std::vector<llama_token> ids;
            const auto start = Clock::now();
            r.decode({tokens.begin() + cached, tokens.end()}, cached);
            int position = n;
            for (int i = 0; i < generate; ++i) {
                const llama_token next = r.argmaxLast();
                ids.push_back(next);
                if (i + 1 < generate)
                    r.decode({next}, position++);
            }
            const double seconds = since(start);
            std::printf("seconds %.6f ids", seconds);
            for (llama_token id : ids)
                std::printf(" %d", id);
            std::printf("\n");
        } else if (command == "quit") {
            break;
        } else {
            std::printf("error unknown command\n");
        }
        std::fflush(stdout);
    }
    llama_free(r.ctx);
    llama_model_free(model);
    return 0;
}
