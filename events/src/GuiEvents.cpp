#include "events/GuiEvents.h"

namespace event {

void CGUIEventsHandler::handleMessage(const juce::Message& message)
{
    if (auto* wrapper = dynamic_cast<const CEventWrapperBase*>(&message))
        dispatchEvent(wrapper->getEvent(), transport::kGui);
}

bool CGUIEventsHandler::postMessageToList(CEventWrapperBase* message)
{
    // postMessage takes ownership (a reference-counted message) and only
    // fails when there is no message loop.
    postMessage(message);
    return juce::MessageManager::getInstanceWithoutCreating() != nullptr;
}

}  // namespace event
