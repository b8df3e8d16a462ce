# The estimator's in-place covariance transition and scalar update against
# dense Eigen products, and a whole step on the synthetic feed of its tests.
orvanta_bench(att_pos_estimator_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/att_pos_estimator_bench.cpp
  LIBS orvanta_att_pos_estimator)
if(TARGET att_pos_estimator_bench)
  target_include_directories(att_pos_estimator_bench PRIVATE
    ${PROJECT_SOURCE_DIR}/orvantaframework/src/orvanta/att_pos_estimator/test)
endif()
