#pragma once

#include "engine/Arrays.h"

namespace QM
{
    // The ring of delay-line slot indices: ring[0] is heard now, ring[k] k cycles later.
    class IndexCircularBuffer : public ArrayOf<int>
    {
    public:
        void resize (int p) override
        {
            ArrayOf<int>::resize (p);
            for (int k = 0; k < length; ++k)
                data[k] = k;
        }

        // One step toward index 0; the old front goes to the back. Audio thread.
        void rotate() noexcept
        {
            if (length < 1)
                return;
            const int front = data[0];
            for (int k = 0; k + 1 < length; ++k)
                data[k] = data[k + 1];
            data[length - 1] = front;
        }

        int operator[] (int k) const noexcept { return data[k]; }
    };
}
