// orvanta: the desktop application.
#include "window.hpp"

int main(int argc, char** argv) { return orvanta::run(argc, argv); }
