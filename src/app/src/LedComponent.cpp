/*
 * An 8 by 8 status light cut from one image. Its top 8-pixel row is drawn when off and the row
 * below when lit. kBlinking starts a 500 ms timer that flips blinkPhase_, alternating between the
 * two rows.
 */
#include "tavro/app/LedComponent.h"

#include "tavro/ResourceManager.h"

LedComponent::LedComponent() : juce::Component("LedComponent")
{
    sprite_ = ResourceManager::getImage("assets/img/led_blue.png");
    setSize(8, 8);
}

LedComponent::~LedComponent() { stopTimer(); }

void LedComponent::setState(int state)
{
    if (state == kBlinking) {
        startTimer(500);
    } else {
        stopTimer();
        blinkPhase_ = false;
    }
    state_ = state;
    repaint();
}

void LedComponent::paint(juce::Graphics& g)
{
    if (!sprite_.isValid())
        return;
    const int sourceY = (blinkPhase_ || state_ == kOff) ? 0 : 8;
    g.drawImage(sprite_, 0, 0, 8, 8, 0, sourceY, 8, 8);
}

void LedComponent::timerCallback()
{
    blinkPhase_ = !blinkPhase_;
    repaint();
}
