// The main component on a connected processor control (the real daemon and
// simulated output devices), with the application's look and feel and no
// filter settings left from an earlier test.
#pragma once

#include "../apc/ApcSupport.h"

#include "tavro/TavroLookAndFeel.h"
#include "tavro/app/MainComponent.h"

#include <memory>

class MainComponentFixture : public apctest::ApcFixture {
protected:
    void SetUp() override
    {
        ApcFixture::SetUp();
        juce::LookAndFeel::setDefaultLookAndFeel(&look);
        for (const char* key : {tavroap::keys::kFilterPath, tavroap::keys::kFiltering, tavroap::keys::kMinPhase})
            tavroap::Settings::file().removeValue(key);
    }
    void TearDown() override
    {
        component.reset();
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        ApcFixture::TearDown();
    }
    /// The main component on the control, without the start-up job.
    void make()
    {
        MainComponent::Setup setup;
        setup.startProcessorJob = false;
        setup.control = apc.get();
        component = std::make_unique<MainComponent>(nullptr, setup);
        apc->addListener(component.get());
    }
    /// Connects, then runs command 1 as the start-up job's message would.
    void connectAndRestore()
    {
        ASSERT_TRUE(apc->connect());
        system.waitForNotifications();
        component->handleCommandMessage(apcontrol::IStartupTarget::kProcessorConnected);
        apctest::pumpUntil([] { return false; }, 200);
        system.waitForNotifications();
    }

    TavroLookAndFeel look;
    std::unique_ptr<MainComponent> component;
};
