#include "MLXTextCleaner.h"

#include "TextLimits.h"

#include <lm/Generation.h>

#include <QCoro/QCoroFuture>
#include <QCoreApplication>
#include <QTimer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <mutex>
#include <set>

const QString MLXTextCleaner::cleanupPrompt = QStringLiteral(
    "Clean up this speech transcript. Remove filler words (um, uh, like, you know, so, okay). Fix basic grammar "
    "and add punctuation. Keep the original meaning and tone. Return only the cleaned text, nothing else.\n\n"
    "Transcript: ");

const QStringList MLXTextCleaner::answerPrefixes = {
    QStringLiteral("Transcript:"), QStringLiteral("Cleaned transcript:"), QStringLiteral("Cleaned text:"),
    QStringLiteral("Output:")};

namespace {

// The generations run here, never on the main thread. Two threads: a warm-up
// and a dictation may overlap (the model container queues them). When the
// application object goes away the running generations are told to stop and
// awaited, so none is still inside the model while the program's statics
// (ggml's among them) are destroyed.
class Generations {
public:
    Generations()
    {
        m_pool.setMaxThreadCount(2);
        m_pool.setObjectName(QStringLiteral("com.pellora.dedurev.cleanup"));
        qAddPostRoutine(&Generations::stopAllAtExit);
    }
    ~Generations() { stopAll(); }
    void stopAll()
    {
        {
            std::lock_guard lock(m_mutex);
            for (const auto &flag : m_running)
                flag->store(true);
        }
        m_pool.waitForDone();
    }
    static void stopAllAtExit();
    QThreadPool *pool() { return &m_pool; }
    void add(const std::shared_ptr<std::atomic<bool>> &cancel)
    {
        std::lock_guard lock(m_mutex);
        m_running.insert(cancel);
    }
    void remove(const std::shared_ptr<std::atomic<bool>> &cancel)
    {
        std::lock_guard lock(m_mutex);
        m_running.erase(cancel);
    }

private:
    QThreadPool m_pool;
    std::mutex m_mutex;
    std::set<std::shared_ptr<std::atomic<bool>>> m_running;
};

Generations &generations()
{
    static Generations instance;
    return instance;
}

void Generations::stopAllAtExit()
{
    generations().stopAll();
}

// The conversation of one clean-up, through the model's chat template.
lm::LMInput prepareConversation(lm::LanguageModel &model, const QString &prompt)
{
    lm::UserInput userInput;
    userInput.messages = {{{"role", "user"}, {"content", prompt.toStdString()}}};
    return model.prepare(userInput);
}

// The generation child: prompt → model → accumulated text → post-processing.
// Any failure is an absent answer.
std::optional<QString> generate(const std::shared_ptr<lm::LanguageModel> &model, const QString &prompt,
                                const QString &input, const std::atomic<bool> &cancel)
{
    try {
        const lm::LMInput prepared = prepareConversation(*model, prompt);
        lm::GenerateParameters parameters; // the defaults are the clean-up's settings
        parameters.maxTokens = MLXTextCleaner::maxAnswerTokens;
        parameters.temperature = 0.0f;
        parameters.prefillStepSize = 512;
        std::string text;
        model->generate(prepared, parameters, [&](const lm::GenerationEvent &event) {
            if (event.kind == lm::GenerationEvent::Kind::chunk)
                text += event.text;
        }, &cancel);
        // After a cancellation this is the partial text; the caller discards it.
        return MLXTextCleaner::postProcess(QString::fromStdString(text), input);
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

MLXTextCleaner::MLXTextCleaner(std::shared_ptr<lm::LanguageModel> container)
    : container(std::move(container))
{
}

void MLXTextCleaner::checkConversation(lm::LanguageModel &model)
{
    (void)prepareConversation(model, cleanupPrompt + QStringLiteral("Hello"));
}

std::optional<QString> MLXTextCleaner::postProcess(const QString &answer, const QString &input)
{
    QString text = answer.trimmed();
    for (const QString &prefix : answerPrefixes)
        if (text.startsWith(prefix))
            text = text.mid(prefix.size()).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    if (text.normalized(QString::NormalizationForm_C) == input.normalized(QString::NormalizationForm_C))
        return std::nullopt;
    return text;
}

QCoro::Task<std::optional<QString>> MLXTextCleaner::clean(QString text)
{
    const QString cut = graphemeCount(text) > maxInputCharacters ? graphemePrefix(text, maxInputCharacters) : text;
    const QString prompt = cleanupPrompt + cut;

    auto cancel = std::make_shared<std::atomic<bool>>(false);
    Generations &running = generations();
    running.add(cancel);
    QFuture<std::optional<QString>> child =
        QtConcurrent::run(running.pool(), [model = container, prompt, input = text, cancel, &running] {
            auto answer = generate(model, prompt, input, *cancel);
            running.remove(cancel);
            return answer;
        });
    // The time-limit side of the race: when it fires first, the generation is
    // told to stop, and the call still waits until the generation has ended.
    bool timedOut = false;
    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&limit, &QTimer::timeout, [&timedOut, cancel] {
        timedOut = true;
        cancel->store(true);
    });
    limit.start(timeLimit);
    std::optional<QString> answer = co_await child;
    limit.stop();
    if (!timedOut)
        co_return answer;
    co_return std::nullopt;
}
