#include "agent/agent.h"

int main(int argc, char** argv) { return kavro::agent::run(argc, argv); }
