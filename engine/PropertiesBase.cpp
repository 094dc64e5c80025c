#include "engine/PropertiesBase.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace QM
{
int PropertiesBase::getNumInputs() const { return insParam != nullptr ? insParam->get() : 0; }
int PropertiesBase::getNumOutputs() const { return outsParam != nullptr ? outsParam->get() : 0; }
int PropertiesBase::getNumMatrixRows() const { return getNumOutputs(); }

int PropertiesBase::getFftSize() const
{
    if (fftSizeParam == nullptr)
        return 0;

    // The choice texts are decimal sizes; read like atoi (leading digits, 0 without).
    return fftSizeParam->choices[fftSizeParam->getIndex()].getIntValue();
}

int PropertiesBase::getLargestFftSize() const
{
    if (fftSizeParam == nullptr || fftSizeParam->choices.isEmpty())
        return 0;
    return fftSizeParam->choices[fftSizeParam->choices.size() - 1].getIntValue();
}

bool PropertiesBase::setFftSize (int size)
{
    if (size < fftSizeBase || fftSizeParam == nullptr || fftSizeBase <= 0)
        return false;

    int k = 0;
    while ((static_cast<juce::int64> (fftSizeBase) << k) < size)
        ++k;

    if (k == fftSizeParam->getIndex())
        return true;

    *fftSizeParam = juce::jmin (k, fftSizeParam->choices.size() - 1);
    return true;
}
}
