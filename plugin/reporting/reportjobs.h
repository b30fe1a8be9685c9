#ifndef REPORTJOBS_H
#define REPORTJOBS_H
#endif
