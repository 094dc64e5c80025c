// Counts heap allocations and mutex locks made by the thread that runs processBlock, while
// it runs processBlock. This program replaces the global operator new/delete, and (without
// AddressSanitizer, which owns malloc) malloc itself, and the pthread mutex functions.
#include "CoreTestRig.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace
{
    thread_local bool counting = false;
    std::atomic<int> allocations { 0 };
    std::atomic<int> locks { 0 };

   #if defined(__SANITIZE_ADDRESS__)
    constexpr bool mallocCounts = false;
   #else
    constexpr bool mallocCounts = true; // malloc below counts for operator new too
   #endif

    void* countedAllocation (std::size_t size, std::size_t alignment = 0)
    {
        if (counting && ! mallocCounts)
            ++allocations;
        void* p = alignment > alignof (std::max_align_t) ? std::aligned_alloc (alignment, (size + alignment - 1) / alignment * alignment)
                                                         : std::malloc (size == 0 ? 1 : size);
        return p;
    }

    template <typename Function>
    Function realFunction (const char* name)
    {
        return reinterpret_cast<Function> (dlsym (RTLD_NEXT, name));
    }
}

void* operator new (std::size_t size)
{
    if (void* p = countedAllocation (size))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (std::size_t size) { return operator new (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation (size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation (size); }
void* operator new (std::size_t size, std::align_val_t a)
{
    if (void* p = countedAllocation (size, (std::size_t) a))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (std::size_t size, std::align_val_t a) { return operator new (size, a); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

#if ! defined(__SANITIZE_ADDRESS__)
extern "C"
{
    void* __libc_malloc (std::size_t);
    void* __libc_calloc (std::size_t, std::size_t);
    void* __libc_realloc (void*, std::size_t);
    void* __libc_memalign (std::size_t, std::size_t);

    void* malloc (std::size_t size)
    {
        if (counting)
            ++allocations;
        return __libc_malloc (size);
    }
    void* calloc (std::size_t n, std::size_t size)
    {
        if (counting)
            ++allocations;
        return __libc_calloc (n, size);
    }
    void* realloc (void* p, std::size_t size)
    {
        if (counting)
            ++allocations;
        return __libc_realloc (p, size);
    }
    void* aligned_alloc (std::size_t alignment, std::size_t size)
    {
        if (counting)
            ++allocations;
        return __libc_memalign (alignment, size);
    }
    int posix_memalign (void** out, std::size_t alignment, std::size_t size)
    {
        if (counting)
            ++allocations;
        *out = __libc_memalign (alignment, size);
        return *out != nullptr ? 0 : ENOMEM;
    }
}
#endif

extern "C"
{
    int pthread_mutex_lock (pthread_mutex_t* m)
    {
        static const auto real = realFunction<int (*) (pthread_mutex_t*)> ("pthread_mutex_lock");
        if (counting)
            ++locks;
        return real (m);
    }
    int pthread_mutex_trylock (pthread_mutex_t* m)
    {
        static const auto real = realFunction<int (*) (pthread_mutex_t*)> ("pthread_mutex_trylock");
        if (counting)
            ++locks;
        return real (m);
    }
}

namespace QM::CoreTest
{
TEST (RealtimeSafety, CountingSeesWhatItShould)
{
    std::mutex m;
    counting = true;
    void* p = ::operator new (64); // a call, not a new-expression: never elided
    m.lock();
    m.unlock();
    counting = false;
    ::operator delete (p);
    EXPECT_EQ (allocations.exchange (0), 1);
    EXPECT_EQ (locks.exchange (0), 1);
}

TEST (RealtimeSafety, ProcessBlockNeitherAllocatesNorLocksWithTheGainAutomated)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("matrix.wav");
    writeMultiMatrix (file, QM::Test::noiseMatrix (8, 8, 3000, 17));

    for (auto wrapper : { juce::AudioProcessor::wrapperType_VST, juce::AudioProcessor::wrapperType_VST3 })
    {
        SCOPED_TRACE (wrapper);
        juce::PluginHostType::jucePlugInClientCurrentWrapperType = wrapper;
        constexpr int blockSize = 128;

        QuillmereAudioProcessor processor;
        processor.setRateAndBufferSizeDetails (48000.0, blockSize);
        processor.prepareToPlay (48000.0, blockSize);
        *processor.properties.insParam = 8;
        *processor.properties.outsParam = 8;
        ASSERT_GT (processor.loadFilter (file.getFullPathName()), 0);

        std::thread audio ([&]
        {
            juce::AudioBuffer<float> buffer (64, blockSize);
            juce::MidiBuffer midi;
            auto& gain = *processor.properties.gainParam;

            // Covers the engine switch, its crossfade, the mute and the steady state.
            for (int block = 0; block < 600; ++block)
            {
                for (int c = 0; c < 64; ++c)
                    for (int i = 0; i < blockSize; ++i)
                        buffer.setSample (c, i, std::sin (0.01f * (float) (block * blockSize + i + c)));

                gain.setValueNotifyingHost ((float) (block % 97) / 96.0f);

                counting = true;
                processor.processBlock (buffer, midi);
                counting = false;

                // One load in the middle: the switch to the new matrix happens on this thread.
                if (block == 300)
                {
                    std::thread loader ([&] { processor.loadFilter (file.getFullPathName(), WarningBox::Mode::async); });
                    loader.join();
                }
            }
        });
        audio.join();

        EXPECT_EQ (allocations.exchange (0), 0);
        EXPECT_EQ (locks.exchange (0), 0);
        EXPECT_FALSE (processor.convolver.noMatrixLoaded);
    }

    juce::PluginHostType::jucePlugInClientCurrentWrapperType = juce::AudioProcessor::wrapperType_Undefined;
}
}
