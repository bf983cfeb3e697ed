// The application's wiring may make what the libraries are handed.
#include <QThreadPool>

QThreadPool* makeCopies() { return new QThreadPool; }
