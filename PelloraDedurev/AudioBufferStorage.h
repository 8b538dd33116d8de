#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

// The samples of the recording under way (16 kHz mono float, in arrival
// order), shared by the capture's samples thread, which appends, and the main
// thread, which clears and takes. The lock is held for nothing but that.
class AudioBufferStorage {
public:
    void clear();
    void append(const float *samples, size_t count);
    // Hands the samples over and leaves the store empty.
    std::vector<float> take();

private:
    std::vector<float> m_samples;
    std::mutex m_lock;
};
