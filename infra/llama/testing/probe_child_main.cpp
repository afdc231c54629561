// A program that is nothing but the probe child mode, for the probe client's tests (the desktop
// and command-line programs run the same function first thing in `main`).
#include "infra/llama/probe_child.h"

int main(int argc, char** argv) { return lorvex::llama::llama_probe_main(argc, argv) ? 0 : 2; }
