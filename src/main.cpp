// corvane: the desktop agent.

#include "platform/gtk/run.hpp"

int main() { corvane::gtk::run({}); }
