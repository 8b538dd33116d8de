/*
 * A mutex-guarded sample vector: clear swaps the samples out, append copies them in, take moves
 * them out and leaves it empty.
 */
#include "AudioBufferStorage.h"

#include <utility>

void AudioBufferStorage::clear()
{
    std::vector<float> old;
    {
        std::lock_guard lock(m_lock);
        old.swap(m_samples);
    }
    // `old` is freed here, outside the lock.
}

void AudioBufferStorage::append(const float *samples, size_t count)
{
    std::lock_guard lock(m_lock);
    m_samples.insert(m_samples.end(), samples, samples + count);
}

std::vector<float> AudioBufferStorage::take()
{
    std::lock_guard lock(m_lock);
    // The exchange leaves the store empty for the next recording.
    return std::exchange(m_samples, {});
}
