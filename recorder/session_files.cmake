# The files of the subsystem folders that define operations of the session (`Recorder`): only
# they may include control/, and they are built with control/ into the session's library. Every
# other file of a subsystem folder belongs to its folder's own library, which cannot use the
# session. Paths are relative to recorder/.
set(recorder_session_files
  microphone/external_mic_session.cc
  microphone/mic_recovery_session.cc
  microphone/mic_startup.cc
  microphone/route_change.cc)
