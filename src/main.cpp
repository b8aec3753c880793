// <cstdlib> first: on glibc it defines __GLIBC__, which the test below needs.
#include <cstdlib>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "agent/agent.h"

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // Every provider and MQTT thread would otherwise get a malloc arena of its
  // own; the agent allocates little, so two arenas keep its memory small.
  mallopt(M_ARENA_MAX, 2);
#endif
  return kavro::agent::run(argc, argv);
}
