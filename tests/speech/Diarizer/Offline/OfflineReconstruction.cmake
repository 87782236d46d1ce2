# Timeline reconstruction from hand-made segmentations and cluster rows.
tessaphon_test(offline_reconstruction_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OfflineReconstructionTests.cpp
  LIBS tessaphon_offline_diarizer)
