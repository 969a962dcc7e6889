// The bridge's entry point.
#include "app/run_bridge.hpp"

int main(int argc, char** argv) { return zelvo::run_bridge(argc, argv); }
