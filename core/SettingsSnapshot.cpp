#include "core/SettingsSnapshot.h"

namespace QM
{
SettingsSnapshot::SettingsSnapshot (const PropertiesBase& source)
    : numInputs (source.getNumInputs()),
      numOutputs (source.getNumOutputs()),
      fftSize (source.getFftSize()),
      numMatrixRows (source.getNumMatrixRows()),
      samplesPerBlock (source.getSamplesPerBlock()),
      sampleRate (source.getSampleRate()),
      mode (source.getMode()),
      largestFftSize (source.getLargestFftSize()),
      zeroLatency (source.getZeroLatency())
{
    fftSizeBase = source.fftSizeBase;
}
}
