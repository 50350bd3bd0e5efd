// Pylo Desktop Client: the program entry.

#include "shell/gtk/run_app.h"

int main(int argc, char** argv) {
    pylo::shell::run_app(argc, argv);
}
