#Short tones through ALSA on detached threads(no Qt).
q5_library(q5_sound SOURCES sound.cpp LIBS PkgConfig::ALSA Threads::Threads)
