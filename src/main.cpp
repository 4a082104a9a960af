/*
 * Entry point: runs the site application, then exits with status 0.
 */
#include "korvel/site_app/app.hpp"

int main() { korvel_site_app_lib::run(); }
