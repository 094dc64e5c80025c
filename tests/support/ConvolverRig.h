#pragma once

#include "engine/Convolver.h"
#include "support/ConvolutionReference.h"
#include "support/TestSettings.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace QM::Test
{
    // A convolver with a matrix put straight into its standby engine, driven block by
    // block the way a host drives it: in place on shared channel buffers.
    struct ConvolverRig
    {
        explicit ConvolverRig (const TestSettings& s) : settings (s)
        {
            convolver.createEngines (settings);
        }

        int latency() const { return convolver.activeFilter()->partitionLength; }
        int channelCount() const { return std::max (settings.inputs, settings.outputs); }

        // Fills the standby engine's cells and switches to them (empty path: prepare the
        // cells already there). Only while no switch is under way.
        int load (const Matrix& h)
        {
            FilterMT& standby = *convolver.standbyFilter();
            for (std::size_t o = 0; o < h.size(); ++o)
                for (std::size_t i = 0; i < h[o].size(); ++i)
                    standby.matrix.cell ((int) o, (int) i)->setSamples (h[o][i].data(), (int) h[o][i].size());
            return convolver.loadMatrix ({}, -1, -1);
        }

        // The same for a matrix in the "Diagonal" layout: only the cells (k, k) are filled.
        int loadDiagonal (const Matrix& h)
        {
            FilterMT& standby = *convolver.standbyFilter();
            for (std::size_t k = 0; k < h.size() && k < h[k].size(); ++k)
                standby.matrix.cell ((int) k, (int) k)->setSamples (h[k][k].data(), (int) h[k][k].size());
            return convolver.loadMatrix ({}, -1, -1);
        }

        // Runs silence until a requested switch has completed and the new matrix's ring has
        // caught up, so that every later cycle runs as a steady one.
        void settle()
        {
            std::vector<Signal> silence (static_cast<std::size_t> (settings.inputs), Signal (static_cast<std::size_t> (latency()), 0.0f));
            const auto caughtUp = [this] { return convolver.activeFilter()->ringCaughtUp(); };
            for (int guard = 0; guard < 10000 && (convolver.switchState() != Convolver::Switch::idle || ! caughtUp()); ++guard)
                run (silence, [this] (int) { return latency(); });
        }

        // Feeds `in` (one signal per input) with block lengths from `nextBlock`, returns
        // what came out of every output. `pause` runs between calls (pacing).
        std::vector<Signal> run (const std::vector<Signal>& in, const std::function<int (int)>& nextBlock,
                                 const std::function<void()>& pause = {})
        {
            const std::size_t total = in.empty() ? 0 : in[0].size();
            std::vector<Signal> out (static_cast<std::size_t> (settings.outputs), Signal (total, 0.0f));
            std::vector<Signal> io (static_cast<std::size_t> (channelCount()), Signal (static_cast<std::size_t> (std::max (latency(), 1) * 2), 0.0f));
            std::vector<float*> pointers;
            for (auto& channel : io)
                pointers.push_back (channel.data());

            for (std::size_t pos = 0, call = 0; pos < total; ++call)
            {
                const int n = (int) std::min<std::size_t> ((std::size_t) nextBlock ((int) call), total - pos);
                for (std::size_t c = 0; c < io.size(); ++c)
                    for (int j = 0; j < n; ++j)
                        io[c][(std::size_t) j] = c < in.size() ? in[c][pos + (std::size_t) j] : 0.0f;

                convolver.process (pointers.data(), pointers.data(), n);

                for (std::size_t o = 0; o < out.size(); ++o)
                    std::copy (io[o].begin(), io[o].begin() + n, out[o].begin() + (std::ptrdiff_t) pos);
                pos += (std::size_t) n;
                if (pause)
                    pause();
            }
            return out;
        }

        TestSettings settings;
        Convolver convolver;
    };

    // Largest |out[o][t + latency] - reference[o][t]| relative to the reference's peak.
    inline double relativeError (const std::vector<Signal>& out, const std::vector<std::vector<double>>& reference, int latency)
    {
        double peak = 0.0, error = 0.0;
        for (std::size_t o = 0; o < reference.size(); ++o)
            for (std::size_t t = 0; t + (std::size_t) latency < out[o].size(); ++t)
            {
                peak = std::max (peak, std::abs (reference[o][t]));
                error = std::max (error, std::abs ((double) out[o][t + (std::size_t) latency] - reference[o][t]));
            }
        return peak > 0.0 ? error / peak : error;
    }
}
