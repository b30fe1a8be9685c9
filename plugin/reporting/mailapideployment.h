#ifndef MAILAPIDEPLOYMENT_H
#define MAILAPIDEPLOYMENT_H

// Placeholder: being written.
class MailApiDeployment
{
};

#endif // MAILAPIDEPLOYMENT_H
