// TavroAPController: the controller's entry point.
#include "tavro/app/ControllerApplication.h"

START_JUCE_APPLICATION(tavroap::TavroAPControllerApplication)
