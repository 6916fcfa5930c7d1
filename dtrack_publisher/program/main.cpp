#include "dtrack_publisher/dtrack_publisher_program.h"

int main(int argc, char** argv) { return nuvesta::distributed::dtrack_publisher::RunDTrackPublisherProgram(argc, argv); }
