// A module for the loader's tests, with one exported entry.
#include "platform/loadable_module.hpp"

ZELVO_MODULE_ENTRY int zelvo_sample_entry(int value) { return value + 1; }
