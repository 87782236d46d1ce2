# Offline clustering stages (agglomerative, VBx, k-means) at recording-length sizes; compared
# side by side with fastcluster, scipy, numpy and scikit-learn by offline_clustering_compare.py.
if(TARGET tessaphon_offline_diarizer AND TARGET tessaphon_fastcluster)
  add_executable(offline_clustering_bench ${CMAKE_CURRENT_LIST_DIR}/offline_clustering_bench.cpp)
  target_link_libraries(offline_clustering_bench PRIVATE tessaphon_offline_diarizer
    benchmark::benchmark)
endif()
