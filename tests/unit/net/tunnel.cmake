quenlo_test(net_tun_test net_tun_test.cpp LIBS zelk_driver)
