#include "core/StateStore.h"

#include "core/SettingsKeys.h"
#include "core/StateGuard.h"

namespace QM
{
StateStore::StateStore (Properties& settings, MatrixRequests& matrixRequests, EngineControl& engines, MatrixLoader& matrixLoader,
                        ParameterReactions& parameterReactions, RequestQueue& requestQueue)
    : properties (settings), requests (matrixRequests), engineControl (engines), loader (matrixLoader),
      reactions (parameterReactions), queue (requestQueue)
{
}

void StateStore::save (juce::MemoryBlock& destData) const
{
    auto state = properties.getValueTreeState().copyState();
    properties.writeSettingsInto (state);

    if (const auto xml = state.createXml())
        juce::AudioProcessor::copyXmlToBinary (*xml, destData);
}

// Holds no lock of its own while the restored parameters are set.
void StateStore::restore (const void* data, int sizeInBytes)
{
    const auto [ticket, changed] = adopt (data, sizeInBytes);

    queue.post ([this, ticket = ticket, changed = changed]
    {
        reactions.applyRestored (changed);
        if (properties.getFilterPath().isNotEmpty())
            loader.deferLoad (ticket);
    });

    // A host's own state call on the message thread finds everything in place when it returns.
    if (RequestQueue::isOwnerThread())
        queue.applyWaiting();
}

// The settings and parameters of the data, set now; the parameters whose values changed are
// collected, not reacted to.
StateStore::Adopted StateStore::adopt (const void* data, int sizeInBytes)
{
    const ParameterReactions::StateCall stateCall (reactions);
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

        // The newest request from here on: a load under way for an older one adopts nothing.
        ticket = requests.make ([&] { properties.adoptSettings (restored); });
        restored.removeAllProperties (nullptr);
        parameters.replaceState (restored);
    }

    if (ticket == 0)
        ticket = requests.make();

    return { ticket, stateCall.changedParameters() };
}
}
