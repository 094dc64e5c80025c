#pragma once

#include "engine/SignalKit.h"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>

namespace QM
{
    // An owned one-dimensional array. Float storage is 64-byte aligned from the kit;
    // int storage comes from the heap. Storage is reallocated only when the length changes.
    template <typename T>
    class ArrayOf
    {
        static_assert (std::is_same_v<T, float> || std::is_same_v<T, int>);

    public:
        ArrayOf() = default;
        explicit ArrayOf (int n) { resize (n); }
        virtual ~ArrayOf() { freeStorage(); }
        ArrayOf (const ArrayOf&) = delete;
        ArrayOf& operator= (const ArrayOf&) = delete;

        // New length (reallocating only when it changes); all elements zero afterwards.
        virtual void resize (int n)
        {
            n = std::max (n, 0);
            if (n != length)
            {
                freeStorage();
                data = allocate (n);
                length = data != nullptr ? n : 0;
            }
            zeroAll();
        }

        // New length for a caller that writes every element next: nothing is zeroed, and
        // storage of the right length is kept as it is.
        void resizeForOverwrite (int n)
        {
            n = std::max (n, 0);
            if (n != length)
            {
                freeStorage();
                data = allocate (n);
                length = data != nullptr ? n : 0;
            }
        }

        void swap (ArrayOf& other) noexcept
        {
            std::swap (data, other.data);
            std::swap (length, other.length);
            std::swap (keeper, other.keeper);
        }

        // Refers to n elements of a block shared with other arrays; `owner` frees the block
        // once the last array that refers to it lets go.
        void referTo (T* block, int n, std::shared_ptr<void> owner) noexcept
        {
            freeStorage();
            data = block;
            length = block != nullptr ? n : 0;
            keeper = std::move (owner);
        }

        // New length keeping the first min(old, new) elements; the rest are zero.
        void resizeKeep (int n) requires std::is_same_v<T, float>
        {
            n = std::max (n, 0);
            float* const block = allocate (n);
            Kit::zero (block, n);
            Kit::copy (data, block, std::min (length, n));
            freeStorage();
            data = block;
            length = block != nullptr ? n : 0;
        }

        void release()
        {
            freeStorage();
            length = 0;
        }

        T* data = nullptr;
        int length = 0;

    private:
        static T* allocate (int n)
        {
            if (n <= 0)
                return nullptr;
            if constexpr (std::is_same_v<T, float>)
                return Kit::allocateFloats (n);
            else
                return new T[static_cast<std::size_t> (n)];
        }

        void zeroAll()
        {
            if (data != nullptr)
                std::fill (data, data + length, T {});
        }

        void freeStorage()
        {
            if (keeper != nullptr)
                keeper.reset();
            else if constexpr (std::is_same_v<T, float>)
                Kit::freeFloats (data);
            else
                delete[] data;
            data = nullptr;
        }

        std::shared_ptr<void> keeper; // set while data is part of a shared block
    };

    // An owned block of `channels` rows of `length` floats: row c starts at c * length.
    template <typename T>
    class ArrayOfArrays
    {
        static_assert (std::is_same_v<T, float>);

    public:
        ArrayOfArrays() = default;
        virtual ~ArrayOfArrays() { Kit::freeFloats (data); }
        ArrayOfArrays (const ArrayOfArrays&) = delete;
        ArrayOfArrays& operator= (const ArrayOfArrays&) = delete;

        virtual void zero() { Kit::zero (data, channels * length); }

        virtual void resize (int newChannels, int newLength)
        {
            if (newChannels != channels || newLength != length)
            {
                release();
                data = Kit::allocateFloats (newChannels * newLength);
                if (data != nullptr)
                {
                    channels = newChannels;
                    length = newLength;
                }
            }
            zero();
        }

        virtual void release()
        {
            Kit::freeFloats (data);
            data = nullptr;
            channels = 0;
            length = 0;
        }

        T* row (int c) const noexcept { return data + static_cast<std::ptrdiff_t> (c) * length; }

        // Copies the n floats of row c that start at offset to the start of row c.
        void moveToFront (int c, int offset, int n) noexcept { Kit::copy (row (c) + offset, row (c), n); }

        T* data = nullptr;
        int channels = 0;
        int length = 0;
    };
}
