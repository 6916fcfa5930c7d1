#include "vive_publisher/vive_publisher_program.h"

int main(int argc, char** argv) { return nuvesta::distributed::vive_publisher::RunVivePublisherProgram(argc, argv); }
