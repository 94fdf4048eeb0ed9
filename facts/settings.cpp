/*
 * Defines the process-wide settings and the settings file object.
 */
#include "facts/settings.h"

ClientSettings Settings;
Config SettingsFile;
