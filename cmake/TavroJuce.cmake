# One static library holds the JUCE modules that the controller, its tests and
# its tools use, so that JUCE is compiled once per build tree instead of once
# per executable.
add_library(tavro_juce STATIC)
target_link_libraries(tavro_juce
  PRIVATE
    juce::juce_core juce::juce_events juce::juce_data_structures
    juce::juce_graphics juce::juce_gui_basics juce::juce_gui_extra
    juce::juce_audio_basics juce::juce_audio_devices juce::juce_audio_formats
  PUBLIC
    juce::juce_recommended_config_flags juce::juce_recommended_lto_flags
    # Debian's JUCE decodes and encodes images with the system's libpng and
    # libjpeg; JUCE's own app helpers add these, a plain library must too.
    juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
target_compile_definitions(tavro_juce
  PUBLIC
    JUCE_WEB_BROWSER=0 JUCE_USE_CURL=0 JUCE_ALSA=1 JUCE_JACK=1
    JUCE_MODAL_LOOPS_PERMITTED=1 JUCE_STANDALONE_APPLICATION=1
    JUCE_DISPLAY_SPLASH_SCREEN=0 JUCE_USE_XRANDR=1 JUCE_USE_XINERAMA=1
    JUCE_USE_XSHM=0 JUCE_USE_XRENDER=0 JUCE_USE_XCURSOR=1
    JUCE_DISABLE_JUCE_VERSION_PRINTING=1 JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
    # Exceptions that reach the message loop go to the application's
    # unhandledException (which logs them) instead of ending the program.
    JUCE_CATCH_UNHANDLED_EXCEPTIONS=1)
# Consumers compile against the same headers and definitions.
target_include_directories(tavro_juce INTERFACE $<TARGET_PROPERTY:tavro_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(tavro_juce INTERFACE $<TARGET_PROPERTY:tavro_juce,COMPILE_DEFINITIONS>)
set_target_properties(tavro_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)
