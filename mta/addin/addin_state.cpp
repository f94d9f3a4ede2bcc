/*
 * Keeps one state per process, built on first use and reset by assignment, so references already
 * handed out stay valid.
 */
#include "mta/addin/addin_state.h"

MTAADDINSTATE& MTAAddinState() {
  static MTAADDINSTATE state;
  return state;
}

void MTAAddinResetState() { MTAAddinState() = MTAADDINSTATE{}; }
