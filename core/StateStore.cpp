#include "core/StateStore.h"

#include "core/ParameterLayout.h"
#include "core/SettingsKeys.h"
#include "core/StateGuard.h"

namespace QM
{
StateStore::StateStore (Properties& settings, MatrixRequests& matrixRequests, EngineControl& engines,
                        ReloadCoordinator& coordinator, ParameterReactions& parameterReactions)
    : properties (settings), requests (matrixRequests), engineControl (engines), reloads (coordinator), reactions (parameterReactions)
{
}

void StateStore::save (juce::MemoryBlock& destData) const
{
    auto state = properties.getValueTreeState().copyState();
    properties.writeSettingsInto (state);

    if (const auto xml = state.createXml())
        juce::AudioProcessor::copyXmlToBinary (*xml, destData);
}

// Holds no lock while the restored parameters are set: their reactions run on this thread
// and take changeLock, as the message thread's do.
void StateStore::restore (const void* data, int sizeInBytes)
{
    const ParameterReactions::StateCall stateCall (reactions);
    const ReloadCoordinator::Unattended unattended (reloads);
    auto& parameters = properties.getValueTreeState();
    MatrixRequests::Ticket ticket = 0;

    if (const auto xml = StateGuard::parse (data, sizeInBytes);
        xml != nullptr && xml->getTagName() == parameters.state.getType().toString())
    {
        auto restored = juce::ValueTree::fromXml (*xml);
        juce::ValueTree current (parameters.state.getType());
        properties.writeSettingsInto (current);
        StateGuard::sanitise (restored, current, parameters);

        // The engines are built for the block size the host has prepared, not for the one
        // the state was saved with.
        if (const int prepared = engineControl.preparedBlockSize(); prepared > 0)
            restored.setProperty (SettingsKeys::samplesPerBlock, prepared, nullptr);

        // A new request from here on: a load under way for an older one adopts nothing.
        ticket = requests.make ([&] { properties.adoptSettings (restored); });
        restored.removeAllProperties (nullptr);

        reactions.applyRestoredParameters ([&] { parameters.replaceState (restored); });
        reactions.retriedIfBusy (insIndex, engineControl.updateEngines()); // the reaction to "INS" rebuilds for all restored counts
    }

    if (ticket == 0)
        ticket = requests.make();

    if (properties.getFilterPath().isNotEmpty())
        reloads.deferLoad (ticket);

    reactions.adoptRestoredZeroLatency();
}
}
