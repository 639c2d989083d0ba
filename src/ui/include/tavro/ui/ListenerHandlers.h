#pragma once
// Binding widgets to callbacks: one listener object serves many buttons (or
// combo boxes), calling the function bound to the widget that fired.
//
//   handler.bind(backButton, boost::bind(&Page::close, this));
//
// Binding a widget again replaces its earlier callback. A widget that was
// never bound is ignored; a widget bound to an empty function makes the call
// throw boost::bad_function_call ("call to empty boost::function"), which is
// a programming error. A widget destroyed before its handler needs no
// unbinding; a handler destroyed first detaches itself from the widgets that
// are still there.
//
// Threading: message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <boost/function.hpp>

#include <map>

namespace utility {

/// The widget-to-callback map shared by the listener handlers.
template <class Widget>
class ListenerBase
{
public:
    using Callback = boost::function<void()>;

    ListenerBase() = default;
    ListenerBase(const ListenerBase&) = delete;
    ListenerBase& operator=(const ListenerBase&) = delete;

    /// Drops any earlier binding of `widget`, listens to it and stores `callback`.
    void bind(Widget& widget, Callback callback)
    {
        unbind(widget);
        attach(widget);
        bindings.emplace(&widget, Binding { juce::Component::SafePointer<Widget>(&widget), std::move(callback) });
    }

    /// Stops listening to `widget` and forgets its callback.
    void unbind(Widget& widget)
    {
        const auto found = bindings.find(&widget);
        if (found == bindings.end())
            return;
        detach(widget);
        bindings.erase(found);
    }

    bool isBound(const Widget& widget) const { return bindings.count(const_cast<Widget*>(&widget)) != 0; }

protected:
    ~ListenerBase() = default;

    /// Calls the callback bound to `widget`; nothing for an unbound widget.
    void dispatch(Widget* widget)
    {
        const auto found = bindings.find(widget);
        if (found != bindings.end())
            found->second.callback();
    }

    /// Detaches from every bound widget that still exists (derived destructors call this).
    void detachAll()
    {
        for (auto& [widget, binding] : bindings)
            if (auto* alive = binding.widget.getComponent())
                detach(*alive);
        bindings.clear();
    }

private:
    virtual void attach(Widget& widget) = 0;
    virtual void detach(Widget& widget) = 0;

    struct Binding
    {
        juce::Component::SafePointer<Widget> widget;
        Callback callback;
    };
    std::map<Widget*, Binding> bindings;
};

/// Calls the bound function when a button is clicked.
class ButtonListenerHandler : public ListenerBase<juce::Button>, public juce::Button::Listener
{
public:
    ~ButtonListenerHandler() override { detachAll(); }
    void buttonClicked(juce::Button* button) override { dispatch(button); }

private:
    void attach(juce::Button& button) override { button.addListener(this); }
    void detach(juce::Button& button) override { button.removeListener(this); }
};

/// Calls the bound function when a combo box's selection or text changes.
class ComboBoxListenerHandler : public ListenerBase<juce::ComboBox>, public juce::ComboBox::Listener
{
public:
    ~ComboBoxListenerHandler() override { detachAll(); }
    void comboBoxChanged(juce::ComboBox* comboBox) override { dispatch(comboBox); }

private:
    void attach(juce::ComboBox& comboBox) override { comboBox.addListener(this); }
    void detach(juce::ComboBox& comboBox) override { comboBox.removeListener(this); }
};

}  // namespace utility
