#ifndef VASK_SRVENG_STOCK_H
#define VASK_SRVENG_STOCK_H

// What the client asks of the server engine's stock properties.

// 3 for a stock property every server answers (or a name holding '*'); 0 otherwise and for none.
int IsStockProperty(const char* name);

#endif
